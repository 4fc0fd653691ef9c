#include <cstdlib>
#include <span>

#include "tw/nat/stun.hpp"

// The transaction id is taken from the input itself so that the parser gets past its header checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tw::nat::TransactionId txid{};
  if (size >= 20) std::copy_n(data + 8, 12, txid.begin());
  const std::span<const std::uint8_t> in(data, size);
  (void)tw::nat::parse_stun_response(in, txid);
  (void)tw::nat::decode_xor_mapped_address(in, txid);
  return 0;
}
