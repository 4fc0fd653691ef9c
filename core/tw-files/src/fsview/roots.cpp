/*
 * Builds the starting places of a file browser: the root, removable volumes from the mount table,
 * the home folder and three well-known folders in it. The overload without arguments gathers the
 * environment, the password entry, the mount table and the user-folder settings, then passes them
 * to the other overload, which takes its inputs as plain values. Entries pass through add_dir, so
 * a place that is no readable folder is left out.
 */
#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tw/common/user_dirs.hpp"
#include "tw/files/fsview.hpp"
#include "tw/files/names.hpp"

namespace tw::files {

namespace {
// Mount points in the table escape blanks and a few other bytes as \ooo.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        // Three octal digits make one byte: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The first
        // digit stops at 3 because \377 is 255, the largest byte.
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool under(std::string_view path, std::string_view folder) {
  // The slash test keeps /media/anna from counting as under /media/ann, and the length test
  // refuses the folder itself, with or without a closing slash.
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

void add_dir(std::vector<Entry>& out, const std::string& name, const std::string& path, EntryKind kind) {
  Fs fs;
  auto md = fs.metadata(path, true);
  // Links are followed, so a link to a folder counts as a folder.
  if (!md || !md->is_dir()) return;
  out.push_back(Entry{lossy_utf8(name), lossy_utf8(path), kind, 0, 0});
}
}  // namespace

std::vector<Entry> file_roots(const std::optional<std::string>& home, std::string_view mounts,
                              const std::vector<std::string>& volume_folders, std::string_view user_dirs) {
  std::vector<Entry> out;
  add_dir(out, "/", "/", EntryKind::drive);
  std::istringstream lines{std::string(mounts)};
  std::string line;
  std::vector<std::string> seen;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string device, where;
    if (!(fields >> device >> where)) continue;
    auto point = unescape_mount(where);
    bool removable = false;
    for (const auto& f : volume_folders) removable = removable || under(point, f);
    // A mount point can stand in the table more than once, when one mount covers another; only its
    // first line makes an entry.
    if (!removable || std::find(seen.begin(), seen.end(), point) != seen.end()) continue;
    seen.push_back(point);
    if (auto name = path_last_name(point)) add_dir(out, *name, point, EntryKind::drive);
  }

  if (!home || home->empty()) return out;
  // A home folder of one's own is where a person starts looking on this system.
  add_dir(out, "Home", *home, EntryKind::dir);
  const struct {
    const char* word;
    const char* kind;
  } folders[] = {{"Desktop", "DESKTOP"}, {"Documents", "DOCUMENTS"}, {"Downloads", "DOWNLOAD"}};
  for (const auto& f : folders) {
    // Where the desktop keeps the folder (a localised name, another disk), else under the home
    // folder by its English name. A folder set to the home folder itself is switched off.
    auto dir = common::user_dir_from(user_dirs, *home, f.kind);
    if (!dir) {
      add_dir(out, f.word, join_path(*home, f.word), EntryKind::dir);
    } else if (dir->lexically_normal() != std::filesystem::path(*home).lexically_normal()) {
      add_dir(out, f.word, dir->string(), EntryKind::dir);
    }
  }
  return out;
}

std::vector<Entry> file_roots() {
  std::optional<std::string> home;
  std::string user;
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  if (const char* u = std::getenv("USER"); u && *u) user = u;
  if (!home || user.empty()) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    // The strings in pw point into buf, so they are copied into home and user before this block
    // ends. Values already found in the environment win over the password entry.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res) {
      if (!home && pw.pw_dir && *pw.pw_dir) home = pw.pw_dir;
      if (user.empty() && pw.pw_name) user = pw.pw_name;
    }
  }
  std::ifstream f("/proc/self/mounts");
  std::stringstream mounts;
  mounts << f.rdbuf();
  std::vector<std::string> volume_folders;
  // Without a user name only /mnt is searched for volumes.
  if (!user.empty()) {
    volume_folders.push_back("/media/" + user);
    volume_folders.push_back("/run/media/" + user);
  }
  volume_folders.push_back("/mnt");
  const std::string user_dirs = home ? common::read_user_dirs(*home) : std::string();
  return file_roots(home, mounts.str(), volume_folders, user_dirs);
}

}  // namespace tw::files
