/*
 * Looks up a user's folder in the text of user-dirs.dirs. read_user_dirs loads that file as one
 * string, and user_dir_from walks the string line by line, handing each line to parse_line, which
 * gives a folder or nothing. The two steps share no state, so the lookup also works on text from
 * elsewhere. A file that cannot be opened becomes empty text, in which no folder is found.
 */
#include "tw/common/user_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tw::common {

namespace {

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// One line "XDG_<kind>_DIR="VALUE"": the folder it names, or none.
std::optional<std::filesystem::path> parse_line(std::string_view line, const std::filesystem::path& home,
                                                std::string_view kind) {
  line = skip_blanks(line);
  const std::string key = "XDG_" + std::string(kind) + "_DIR";
  if (!line.starts_with(key)) return std::nullopt;
  line = skip_blanks(line.substr(key.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = skip_blanks(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  bool relative = false;
  if (line.starts_with("$HOME")) {
    relative = true;
    line.remove_prefix(5);
    if (!line.empty() && line.front() != '/' && line.front() != '"') return std::nullopt;  // $HOMEX
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      closed = true;
      break;
    }
    // A backslash keeps the next character as it is, so an escaped quote joins the value instead
    // of closing it.
    if (c == '\\' && i + 1 < line.size()) {
      value.push_back(line[++i]);
      continue;
    }
    value.push_back(c);
  }
  if (!closed) return std::nullopt;
  if (!relative) return std::filesystem::path(value);
  while (value.starts_with('/')) value.erase(0, 1);
  // The slashes had to go first, because joining home with an absolute path would discard home.
  // "$HOME/Music" gives home / "Music", while "$HOME" and "$HOME/" give home itself.
  return value.empty() ? home : home / value;
}

}  // namespace

std::optional<std::filesystem::path> user_dir_from(std::string_view text, const std::filesystem::path& home,
                                                   std::string_view kind) {
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The last line that parses wins; one that does not leaves an earlier find in place.
    if (auto dir = parse_line(line, home, kind)) found = std::move(dir);
  }
  return found;
}

std::string read_user_dirs(const std::filesystem::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const auto base = config != nullptr && *config != '\0' ? std::filesystem::path(config) : home / ".config";
  std::ifstream in(base / "user-dirs.dirs", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tw::common
