#pragma once
// UTF-8 decoding with U+FFFD for every invalid sequence.

#include <string>
#include <string_view>

namespace tw::input {

std::u32string decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

/// Valid UTF-8 of at most the clipboard's limit of UTF-16 code units, NUL characters kept.
std::string clipboard_text_limited(std::string_view bytes);

}  // namespace tw::input
