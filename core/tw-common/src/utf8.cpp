/*
 * Converts between UTF-8 bytes and code points. decode_utf8_char reads one character, and the
 * validity check and both whole-string decoders move forward by the size it reports; they differ
 * in whether a bad sequence stops them or goes into the result as a replacement. append_utf8 goes
 * the other way.
 */
#include "tw/common/utf8.hpp"

namespace tw::common {

// Needs at least one byte, since the lead is read before any size check.
Utf8Char decode_utf8_char(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned lead = p[0];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t len;
  char32_t cp, min;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  std::size_t k = 1;
  for (; k < len && k < s.size() && (p[k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  // min refuses overlong forms: C0 80 decodes to 0, below 0x80. k counts the lead and the
  // continuation bytes accepted, so E2 82 followed by "A" reports size 2 and decoding resumes at
  // the "A".
  if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacementCharacter, k, false};
  return {cp, len, true};
}

// from must lie on a character boundary; at or past the end the answer is true.
bool valid_utf8_from(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_char(s.substr(i));
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8_char(s.substr(i));
    if (!c.valid) return std::nullopt;
    out.push_back(c.code_point);
    i += c.size;
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8_char(s.substr(i));
    out.push_back(c.code_point);
    i += c.size;
  }
  return out;
}

// For example 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tw::common
