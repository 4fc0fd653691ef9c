/*
 * Holds the rules for file names and the text operations on paths, working on strings without
 * touching the disk. validate_file_name decodes a name once and runs its checks on the code
 * points; join_child_name puts it before join_path, which itself checks nothing. path_last_name
 * and path_parent share one splitter, so they agree on repeated slashes and on dots. Raw bytes are
 * turned into displayable UTF-8 only by the lossy functions.
 */
#include "tw/files/names.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "tw/common/utf8.hpp"

namespace tw::files {
namespace detail {

// One U+FFFD for every byte that does not start a valid character.
std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A bad byte advances by one, so decoding picks up again at the very next byte and a valid
  // character after it is kept.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = common::decode_utf8_char(s.substr(i));
    if (c.valid) {
      out.append(s.substr(i, c.size));
      i += c.size;
    } else {
      common::append_utf8(out, common::kReplacementCharacter);
      i += 1;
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
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    default: return false;
  }
}

// Zero-width characters, direction marks, embeddings and isolates, and the byte order mark: they
// can make a name look like a different one.
bool invisible_char(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Only the part before the first dot counts, less its trailing blanks and in any case: "aux
// .tar.gz" gives AUX and is reserved. "com1.txt" is reserved too, while "com10" and "com0" are
// not.
bool reserved_stem(std::u32string_view name) {
  auto dot = name.find(U'.');
  auto stem = name.substr(0, dot);
  while (!stem.empty() && common::is_white_space(stem.back())) stem.remove_suffix(1);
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
  auto decoded = common::decode_utf8(name);
  // Names always arrive as Unicode text; bytes that are not are refused like a forbidden character.
  std::size_t units = 0;
  if (decoded) {
    // Counts UTF-16 units: a character from U+10000 up takes a surrogate pair, so "a" followed by
    // one emoji of that range counts 3. Bytes that do not decode are counted singly.
    for (char32_t c : *decoded) units += c >= 0x10000 ? 2 : 1;
  } else {
    units = name.size();
  }
  if (units > kMaxNameUnits) return fail(invalid("the file name is too long"));
  if (name == "." || name == "..") return fail(invalid("the file name is not allowed"));
  // Undecodable names leave here, so the checks below may dereference decoded; the empty name was
  // refused at the top, so front and back exist.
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

// The number goes before the last extension: "a.tar.gz" with 2 becomes "a.tar (2).gz". A dot in
// first place starts a hidden name, not an extension, so ".profile" becomes ".profile (2)".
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
  // Components are kept as offsets into the path, so a parent can be cut from the original text.
  // "/a/./b/" gives [1, 2) for a and [5, 6) for b.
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
  // A path ending in ".." names no entry by its text alone, so it has no last name.
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

// Drops the last component and any slashes around it: "/a//b/" gives "/a", "/a" gives "/", while
// "/" and the relative "a" have no parent.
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
  // Rounds down, so half a second before 1970 becomes -1 and is then clamped to 0, the same value
  // as an unknown time.
  auto s = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Writes the high four bits first. The table is indexed from 0 to 15, so it must hold at least 16
// characters.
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
