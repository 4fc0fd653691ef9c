// Password-exchange bytes from a peer or from disk: a stored record, and KE1 / KE3 on the host.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tw/crypto/pake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto record = tw::crypto::register_password(std::span<const std::uint8_t>());
  const std::span<const std::uint8_t> in(data, size);
  (void)tw::crypto::parse_password_record(in);
  if (!record) return 0;
  const std::uint8_t context[4] = {1, 2, 3, 4};
  // The first 96 bytes as KE1, the rest as KE3.
  auto start = tw::crypto::host_login_start(*record, in.first(std::min<std::size_t>(size, 96)), context);
  if (start && size > 96) (void)tw::crypto::host_login_finish(std::move(start->second), in.subspan(96), context);
  return 0;
}
