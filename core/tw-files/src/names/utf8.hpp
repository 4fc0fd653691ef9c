#pragma once
// Minimal UTF-8 decoding for the name rules (the file system hands us bytes).

#include <optional>
#include <string>
#include <string_view>

namespace tw::files::detail {

/// Decodes strict UTF-8 (no surrogates, no overlongs); none when the bytes are not valid.
std::optional<std::u32string> decode_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t c);

}  // namespace tw::files::detail
