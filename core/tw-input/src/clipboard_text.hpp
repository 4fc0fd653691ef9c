#pragma once

#include <string>
#include <string_view>

namespace tw::input {

/// Valid UTF-8 of at most the clipboard's limit of UTF-16 code units, NUL characters kept; every
/// invalid sequence becomes U+FFFD.
std::string clipboard_text_limited(std::string_view bytes);

}  // namespace tw::input
