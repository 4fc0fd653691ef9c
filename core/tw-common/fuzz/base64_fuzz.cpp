#include "tw/common/encoding.hpp"

#include <cstdlib>
#include <string_view>

// Whatever decodes must encode back to the same text: the decoders accept only canonical forms.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = tw::common::base64url_decode(text); b && tw::common::base64url_encode(*b) != text) std::abort();
  if (auto b = tw::common::base64_decode(text); b && tw::common::base64_encode(*b) != text) std::abort();
  if (auto b = tw::common::hex_decode(text); b && tw::common::hex_decode(tw::common::hex_encode(*b)) != b) std::abort();
  return 0;
}
