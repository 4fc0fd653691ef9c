#include <cstdlib>
#include <string_view>

#include "tw/session/protocol/messages.hpp"

// Whatever decodes must encode to a text that decodes to the same message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = tw::session::deserialize_viewer_msg(text)) {
    std::string out;
    tw::session::serialize_viewer_msg(out, *v);
    auto again = tw::session::deserialize_viewer_msg(out);
    if (!again || !(*again == *v)) std::abort();
  } else if (v.error().text().empty()) {
    std::abort();
  }
  if (auto h = tw::session::deserialize_host_msg(text)) {
    std::string out;
    tw::session::serialize_host_msg(out, *h);
    auto again = tw::session::deserialize_host_msg(out);
    if (!again || !(*again == *h)) std::abort();
    if (tw::session::host_msg_debug_text(*h).empty()) std::abort();
  }
  return 0;
}
