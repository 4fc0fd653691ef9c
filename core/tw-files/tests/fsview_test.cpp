/*
 * Checks which roots a file browser is offered and what it is told about one folder. Each test
 * builds real temporary folders, calls `file_roots` or `list_folder` on them and compares the
 * answer with a written-out expectation. `file_roots` mostly gets its home folder, mount table and
 * user-dirs text as arguments, so the machine's own desktop does not matter; one call without
 * arguments reads the environment instead. `list_folder` works through an `Fs`, either plain or
 * with a hook that injects errno values for chosen paths and operations.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tw/files/fsview.hpp"

namespace tw::files {
namespace {

using test::run;
using test::TempDir;
using test::write_file;

TEST(Roots, DriveVolumesAndUserFolders) {
  TempDir home;
  std::filesystem::create_directory(home / "Desktop");
  std::filesystem::create_directory(home / "Downloads");
  write_file(home / "Documents", "a file, not a folder");
  // A folder of the test's own stands for /media/$USER; the mount table is given as text.
  TempDir media;
  std::filesystem::create_directory(media / "USB STICK");
  // Of these four mounts only the first USB one becomes a drive: /proc and the home mount lie
  // outside the media folder, and /gone does not exist on disk. A mount table writes a space as
  // the octal escape \040, which has to be decoded before "USB STICK" can be found.
  std::string mounts =
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 " +
      media.path() +
      "/USB\\040STICK vfat rw 0 0\n"
      "/dev/sdc1 " +
      media.path() +
      "/gone vfat rw 0 0\n"
      "/dev/sdd1 " +
      home.path() + " ext4 rw 0 0\n";
  auto roots = file_roots(home.path(), mounts, {media.path()});
  // The order is part of the answer: "/", mounted drives, Home, then the user folders. Documents
  // is absent because here it is a file.
  std::vector<Entry> want = {
      {"/", "/", EntryKind::drive, 0, 0},
      {"USB STICK", media / "USB STICK", EntryKind::drive, 0, 0},
      {"Home", home.path(), EntryKind::dir, 0, 0},
      {"Desktop", home / "Desktop", EntryKind::dir, 0, 0},
      {"Downloads", home / "Downloads", EntryKind::dir, 0, 0},
  };
  EXPECT_EQ(roots, want);
  // Without a home folder and a media folder only "/" is left, although the same mounts are
  // passed.
  EXPECT_EQ(file_roots(std::nullopt, mounts, {}), std::vector<Entry>{want[0]});
}

// A localised desktop keeps its user folders under other names, or elsewhere; its
// user-dirs.dirs says where, and a folder set to the home folder itself is switched off.
TEST(Roots, UserFoldersWhereTheDesktopPutsThem) {
  TempDir home, data;
  for (const char* name : {"Schreibtisch", "Desktop", "Documents", "Downloads"}) {
    std::filesystem::create_directory(home / name);
  }
  std::filesystem::create_directory(data / "Dokumente");
  const std::string user_dirs =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_DOCUMENTS_DIR=\"" +
      data.path() +
      "/Dokumente\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  // Labels stay English while paths follow the text: Desktop points at Schreibtisch and Documents
  // at a folder outside home, although home has its own Desktop and Documents. Downloads exists
  // too, but "$HOME/" counts as the home folder despite the trailing slash, so it gets no entry.
  const std::vector<Entry> want = {
      {"/", "/", EntryKind::drive, 0, 0},
      {"Home", home.path(), EntryKind::dir, 0, 0},
      {"Desktop", home / "Schreibtisch", EntryKind::dir, 0, 0},
      {"Documents", data / "Dokumente", EntryKind::dir, 0, 0},
  };
  EXPECT_EQ(file_roots(home.path(), "", {}, user_dirs), want);

  // A folder the file names but that does not exist is left out, not replaced by the English one.
  EXPECT_EQ(file_roots(home.path(), "", {}, "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n").at(2).name, "Documents");

  // The real call reads the file under $XDG_CONFIG_HOME.
  TempDir config;
  write_file(config / "user-dirs.dirs", user_dirs);
  const char* old_home = std::getenv("HOME");
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  // Both values are copied before the first setenv, which may invalidate the pointers getenv
  // returned.
  const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  const std::optional<std::string> saved_config = old_config ? std::optional<std::string>(old_config) : std::nullopt;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  auto roots = file_roots();
  // The environment is put back before the assertions, because a failing ASSERT_GE leaves the test
  // at once and later tests would inherit the temporary HOME.
  for (auto [name, value] : {std::pair{"HOME", saved_home}, std::pair{"XDG_CONFIG_HOME", saved_config}}) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ASSERT_GE(roots.size(), 3u);
  // Drives of the machine running the test may stand before Home, so only the last three entries
  // are compared, with `want` minus its "/".
  EXPECT_EQ(std::vector<Entry>(roots.end() - 3, roots.end()), std::vector<Entry>(want.begin() + 1, want.end()));
}

TEST(ListFolder, EntriesOrderHiddenPartialsAndLinks) {
  TempDir t;
  std::filesystem::create_directory(t / "sub");
  write_file(t / "b.txt", "12345");
  write_file(t / "A.txt", "1");
  write_file(t / "report.twpart", "x");
  write_file(t / "report.twpart.meta", "x");
  write_file(t / "report.TWPART", "x");
  write_file(t / "report.twpart.bak", "x");
  std::filesystem::create_directory_symlink(t / "sub", t / "link-to-sub");
  // Index 0 is the access time and index 1 the modification time. 100 seconds before the epoch
  // must be reported as 0, not wrap to a huge unsigned number.
  struct timespec old[2] = {{0, 0}, {-100, 0}};
  ::utimensat(AT_FDCWD, (t / "b.txt").c_str(), old, 0);

  Fs fs;
  auto listing = run(list_folder(fs, t.path() + "/"));
  ASSERT_TRUE(listing) << files_error_text(listing.error());
  EXPECT_EQ(listing->path, t.path() + "/") << "the path is echoed unchanged";
  EXPECT_EQ(listing->parent, std::filesystem::path(t.path()).parent_path().string());
  EXPECT_FALSE(listing->truncated);
  std::vector<std::string> names;
  for (auto& e : listing->entries) names.push_back(e.name);
  // Folders come first, then the rest without regard to case. The two partial-file names are
  // hidden by an exact, case-sensitive suffix match, so report.TWPART and report.twpart.bak stay.
  // The link sorts among the files because it is listed as one.
  EXPECT_EQ(names,
            (std::vector<std::string>{"sub", "A.txt", "b.txt", "link-to-sub", "report.TWPART", "report.twpart.bak"}));
  EXPECT_EQ(listing->entries[0].kind, EntryKind::dir);
  EXPECT_EQ(listing->entries[0].size, 0u);
  // The listed path ends in a slash, and the child path must still have a single separator.
  EXPECT_EQ(listing->entries[1].path, t.path() + "/A.txt");
  EXPECT_GT(listing->entries[1].modified, 1'600'000'000u);
  EXPECT_EQ(listing->entries[2].size, 5u);
  EXPECT_EQ(listing->entries[2].modified, 0u) << "before 1970";
  EXPECT_EQ(listing->entries[3].kind, EntryKind::file) << "a link inside the folder is not followed";

  // The link's own path is followed.
  write_file(t / "sub/inner", "");
  auto through = run(list_folder(fs, t / "link-to-sub"));
  ASSERT_TRUE(through);
  ASSERT_EQ(through->entries.size(), 1u);
  EXPECT_EQ(through->entries[0].name, "inner");
}

TEST(ListFolder, Refusals) {
  TempDir t;
  write_file(t / "file", "x");
  std::filesystem::create_directory(t / "locked");
  write_file(t / "locked/a", "x");
  write_file(t / "unreadable", "x");
  // The hook answers with an errno to fail the operation or 0 to let it through. "locked" fails
  // only when listed, so it still appears in its parent's listing, and "unreadable" fails only on
  // its metadata. "denied" and "broken" are never created: the injected error has to win over
  // "does not exist".
  Fs fs([&](FsOp op, std::string_view path) {
    if (path == t / "locked" && op == FsOp::list) return EACCES;
    if (path == t / "denied") return EACCES;
    if (path == t / "broken") return EIO;
    if (path == t / "unreadable" && op == FsOp::metadata) return EIO;
    return 0;
  });
  struct Case {
    std::string path;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {t / "missing", ErrorCode::not_found, "that folder does not exist"},
      {t / "file", ErrorCode::not_a_directory, "that is not a folder"},
      {t / "locked", ErrorCode::denied, "access to that folder is denied"},
      {t / "denied", ErrorCode::denied, "access to that folder is denied"},
      {t / "broken", ErrorCode::io, "Input/output error (os error 5)"},
  };
  // Missing, not a folder and access denied get wording about folders; another error such as EIO
  // keeps the system's own text.
  for (const auto& c : cases) {
    auto r = run(list_folder(fs, c.path));
    ASSERT_FALSE(r) << c.path;
    auto [code, message] = error_response(r.error());
    EXPECT_EQ(code, c.code) << c.path;
    EXPECT_EQ(message, c.message) << c.path;
  }
  // An item whose metadata cannot be read is left out silently.
  auto listing = run(list_folder(fs, t.path()));
  ASSERT_TRUE(listing);
  for (auto& e : listing->entries) EXPECT_NE(e.name, "unreadable");
  // Three items exist in the folder, and leaving out "unreadable" leaves "file" and "locked".
  EXPECT_EQ(listing->entries.size(), 2u);
}

TEST(ListFolder, CapAtFiveThousand) {
  TempDir t;
  // Exactly 5000 entries is still a complete listing, so the flag must stay false at the limit
  // itself.
  for (int i = 0; i < 5000; ++i) write_file(t / ("f" + std::to_string(i)), "");
  Fs fs;
  auto full = run(list_folder(fs, t.path()));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->entries.size(), 5000u);
  EXPECT_FALSE(full->truncated);
  // One more item truncates. (Whether a hidden partial file met after the 5000th entry counts
  // cannot be staged here: this file system enumerates in hash order.)
  std::filesystem::create_directory(t / "extra");
  auto more = run(list_folder(fs, t.path()));
  ASSERT_TRUE(more);
  // The list stays at 5000 and the flag alone reports the 5001st item; which entry was dropped is
  // not checked.
  EXPECT_EQ(more->entries.size(), 5000u);
  EXPECT_TRUE(more->truncated);
}

}  // namespace
}  // namespace tw::files
