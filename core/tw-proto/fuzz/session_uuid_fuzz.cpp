#include <cstdlib>
#include <string>
#include <string_view>

#include "tw/proto/session_id.hpp"

// A parsed id printed back as 32 lower-case digits parses to the same id.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto id = tw::proto::parse_session_uuid(text);
  if (!id) return 0;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : *id) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  const auto again = tw::proto::parse_session_uuid(hex);
  if (!again || *again != *id) std::abort();
  return 0;
}
