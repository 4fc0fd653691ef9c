/*
 * Decodes clipboard bytes leniently and encodes them again as UTF-8 within a UTF-16 limit; the
 * public function first cuts at a NUL.
 */
#include "clipboard_text.hpp"
#include "tw/common/utf8.hpp"
#include "tw/input/clipboard.hpp"

namespace tw::input {

std::string clipboard_text_limited(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t units = 0;
  for (char32_t cp : common::decode_utf8_lossy(bytes)) {
    const std::size_t width = cp > 0xFFFF ? 2 : 1;
    // Tested before appending: with one unit left, a character above U+FFFF needs two and ends the
    // text.
    if (units + width > kClipboardMaxUnits) break;
    units += width;
    common::append_utf8(out, cp);
  }
  return out;
}

}  // namespace tw::input

namespace tw::input {

std::string clipboard_text_from_bytes(std::string_view bytes) {
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  return clipboard_text_limited(bytes);
}

}  // namespace tw::input
