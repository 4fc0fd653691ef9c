// Every body a peer can send: requests (host side), answers (viewer side), partial-file records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tw/files/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Refused input is an ordinary result and goes no further here.
  if (auto r = tw::files::deserialize_request(body)) {
    // An accepted body may have reordered keys, unknown keys or the array form, so its text need
    // not survive; the second reading is compared with the decoded value, not with the bytes.
    auto again = tw::files::deserialize_request(tw::files::serialize_request(*r));
    if (!again || *again != *r) __builtin_trap();
  }
  if (auto r = tw::files::deserialize_response(body)) {
    auto again = tw::files::deserialize_response(tw::files::serialize_response(*r));
    if (!again || *again != *r) __builtin_trap();
  }
  (void)tw::files::deserialize_part_meta(body);
  (void)tw::files::deserialize_app_part_meta(body);
  return 0;
}
