#include "tw/files/names.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "names/utf8.hpp"

namespace tw::files {
namespace detail {

namespace {
// Length of the sequence led by `b` and the smallest code point it may encode.
bool lead(unsigned char b, int& len, char32_t& cp, char32_t& min) {
  if (b < 0x80) { len = 1; cp = b; min = 0; return true; }
  if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; return true; }
  if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; return true; }
  if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; return true; }
  return false;
}

// Decodes one character at `i`; returns its length, or 0 when the bytes there are not valid.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  int len;
  char32_t cp, min;
  if (!lead(static_cast<unsigned char>(s[i]), len, cp, min)) return 0;
  if (i + static_cast<std::size_t>(len) > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return static_cast<std::size_t>(len);
}
}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    auto n = decode_one(s, i, c);
    if (n == 0) return std::nullopt;
    out.push_back(c);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    auto n = decode_one(s, i, c);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace detail

namespace {

FilesError invalid(const char* text) { return FilesError::failure(ErrorCode::invalid_name, text); }

bool forbidden_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

bool invisible_char(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool reserved_stem(std::u32string_view name) {
  auto dot = name.find(U'.');
  auto stem = name.substr(0, dot);
  while (!stem.empty() && unicode_space(stem.back())) stem.remove_suffix(1);
  std::string upper;
  for (char32_t c : stem) {
    if (c >= 0x80) return false;  // every reserved stem is ASCII
    upper.push_back(static_cast<char>(c >= U'a' && c <= U'z' ? c - 32 : c));
  }
  static constexpr std::array<std::string_view, 6> fixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(fixed.begin(), fixed.end(), upper) != fixed.end()) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

FilesResult<void> validate_file_name(std::string_view name) {
  if (name.empty()) return fail(invalid("the file name is empty"));
  auto decoded = detail::decode_utf8(name);
  // Names always arrive as Unicode text; bytes that are not are refused like a forbidden character.
  std::size_t units = 0;
  if (decoded) {
    for (char32_t c : *decoded) units += c >= 0x10000 ? 2 : 1;
  } else {
    units = name.size();
  }
  if (units > kMaxNameUnits) return fail(invalid("the file name is too long"));
  if (name == "." || name == "..") return fail(invalid("the file name is not allowed"));
  if (!decoded || std::any_of(decoded->begin(), decoded->end(), forbidden_char))
    return fail(invalid("the file name contains characters that are not allowed"));
  if (decoded->front() == U' ' || decoded->back() == U' ' || decoded->back() == U'.')
    return fail(invalid("the file name must not start with a space or end with a dot or space"));
  if (std::any_of(decoded->begin(), decoded->end(), invisible_char))
    return fail(invalid("the file name contains invisible direction or spacing characters"));
  if (reserved_stem(*decoded)) return fail(invalid("the file name is reserved by Windows"));
  if (name.ends_with(kPartSuffix) || name.ends_with(kPartMetaSuffix))
    return fail(invalid("the file name uses a reserved suffix"));
  return {};
}

std::string numbered_file_name(std::string_view name, std::uint32_t n) {
  auto dot = name.rfind('.');
  std::string number = " (" + std::to_string(n) + ")";
  if (dot != std::string_view::npos && dot != 0) {
    std::string out(name.substr(0, dot));
    out += number;
    out.append(name.substr(dot));
    return out;
  }
  return std::string(name) + number;
}

std::string lossy_utf8(std::string_view bytes) { return detail::lossy(bytes); }

std::string path_with_suffix(std::string_view path, std::string_view suffix) {
  return detail::lossy(path) + std::string(suffix);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

FilesResult<std::string> join_child_name(std::string_view folder, std::string_view name) {
  if (auto ok = validate_file_name(name); !ok) return fail(ok.error());
  return join_path(folder, name);
}

namespace {
struct Component {
  std::size_t begin, end;
};

// The normal components of a path: separators repeat freely, "." adds nothing except as the first
// component of a relative path.
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    if (i >= p.size()) break;
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    bool leading_dot = i == 0 && part == ".";
    if (part != "." || leading_dot) out.push_back({i, j});
    i = j;
  }
  return out;
}
}  // namespace

std::optional<std::string> path_last_name(std::string_view path) {
  auto comps = components(path);
  if (comps.empty()) return std::nullopt;
  auto last = path.substr(comps.back().begin, comps.back().end - comps.back().begin);
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> path_parent(std::string_view path) {
  auto comps = components(path);
  if (comps.empty()) return std::nullopt;
  comps.pop_back();
  if (comps.empty()) {
    if (path.starts_with('/')) return std::string("/");
    return std::nullopt;
  }
  return std::string(path.substr(0, comps.back().end));
}

std::uint64_t unix_seconds(std::optional<std::chrono::system_clock::time_point> t) {
  if (!t) return 0;
  auto s = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string hex_text(std::span<const std::uint8_t> bytes, std::string_view table) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(table[b >> 4]);
    out.push_back(table[b & 0x0F]);
  }
  return out;
}

}  // namespace tw::files
