#pragma once
/// UTF-8: strict decoding (no overlong forms, no surrogates, nothing above U+10FFFF), the two ways
/// of replacing what does not decode, and encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw::common {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

/// One step of decoding.
struct Utf8Char {
  /// The character, or U+FFFD when the bytes are not valid.
  char32_t code_point = kReplacementCharacter;
  /// Bytes taken: the whole character when valid; else the lead byte and the continuation bytes
  /// that followed it, at most as many as the lead byte announced (at least 1).
  std::size_t size = 1;
  bool valid = false;
};

/// Decodes the character at the start of `s`, which must not be empty.
Utf8Char decode_utf8_char(std::string_view s);

/// Whether the bytes from `from` on are strict UTF-8.
bool valid_utf8_from(std::string_view s, std::size_t from);

/// Inline for the JSON reader, which asks about every string and mostly sees ASCII.
inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return valid_utf8_from(s, i);
  }
  return true;
}

/// The characters of strict UTF-8; none when any byte is not part of a valid character.
std::optional<std::u32string> decode_utf8(std::string_view s);

/// The characters, with one U+FFFD for each invalid sequence as `decode_utf8_char` delimits it.
std::u32string decode_utf8_lossy(std::string_view s);

/// Appends the UTF-8 form of `cp` (surrogates are encoded like any other value).
void append_utf8(std::string& out, char32_t cp);

/// The characters of Unicode's White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace tw::common
