/*
 * Checks the rules for file names, path text, listing order and error wording on plain values,
 * without creating a file. Most tests are tables or literal lists run through one function, so a
 * new case is usually one more row. The same naming rules show up in several places:
 * `validate_file_name` states them, `join_child_name` refuses a name that breaks them, and
 * `filter_named_entries` drops many such entries from a listing. The last test pins the two ways a
 * `FilesError` is put into words.
 */
#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "tw/files/entry.hpp"
#include "tw/files/error.hpp"
#include "tw/files/fsview.hpp"
#include "tw/files/names.hpp"

namespace tw::files {
namespace {

// Returns the refusal text, or an empty string for an accepted name, so a table row needs only the
// text. Kind and code are checked here because they are the same for every refusal.
std::string name_error(std::string_view name) {
  auto r = validate_file_name(name);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), FilesError::Kind::failure);
  EXPECT_EQ(r.error().code(), ErrorCode::invalid_name);
  return r.error().text();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The first broken rule decides the text, so names that break several rules pin the order. "..."
// is neither "." nor ".." and therefore falls to the rule about its ending. Length is counted in
// UTF-16 units: 100 emoji of two units each just fit in 200, and 101 make 202.
TEST(FileNames, RulesInTableOrder) {
  const std::string too_long = "the file name is too long";
  const std::string chars = "the file name contains characters that are not allowed";
  const std::string edges = "the file name must not start with a space or end with a dot or space";
  const std::string invisible = "the file name contains invisible direction or spacing characters";
  const std::string reserved = "the file name is reserved by Windows";
  const std::string suffix = "the file name uses a reserved suffix";
  // Some literals below are split after a hex escape because "b" and "a" are hex digits too:
  // written in one piece, "\x7fb" would be read as a single escape.
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "the file name is empty"},
      {repeat("a", 200), ""},
      {repeat("a", 201), too_long},
      {repeat("\xF0\x9F\x98\x80", 100), ""},  // 100 emoji are 200 UTF-16 units
      {repeat("\xF0\x9F\x98\x80", 101), too_long},
      {repeat("a", 201) + ":", too_long},  // the length rule comes first
      {".", "the file name is not allowed"},
      {"..", "the file name is not allowed"},
      {"...", edges},
      {"a\tb", chars},
      {"a\x7f"
       "b",
       chars},
      {"a\xC2\x85"
       "b",
       chars},  // U+0085
      {"a:b", chars},
      {"a?b", chars},
      {"a|b", chars},
      {"a/b", chars},
      {"a\\b", chars},
      {"x\xFF", chars},  // not Unicode text
      {"a\xC2\xA0"
       "b",
       ""},  // no-break space
      {"r\xC3\xA9sum\xC3\xA9.txt", ""},
      {" report.txt", edges},
      {"report.txt ", edges},
      {"report.", edges},
      {"re port.txt", ""},
      {"a\xE2\x80\x8E"
       "b",
       invisible},  // U+200E
      {"\xEF\xBB\xBF"
       "a",
       invisible},  // U+FEFF
      {"con", reserved},
      {"Con.txt", reserved},
      {"LPT1.log", reserved},
      {"CONOUT$", reserved},
      {"nul.tar.gz", reserved},
      {"aux\xC2\xA0.txt", reserved},  // white space before the dot is trimmed from the stem
      {"CONSOLE.txt", ""},
      {"COM10", ""},
      {"COM0", ""},
      {"LPT0.txt", ""},
      {"a.twpart", suffix},
      {"a.twpart.meta", suffix},
      {"a.TWPART", ""},
      {"a.twpart.bak", ""},
  };
  // For reserved names the whole stem before the first dot counts, in any case: nul.tar.gz has the
  // stem "nul" and is refused, while CONSOLE and COM10 merely begin like a reserved name and pass.
  // The partial-file suffixes are matched with case, so a.TWPART passes.
  for (const auto& c : cases) EXPECT_EQ(name_error(c.name), c.error) << c.name;
}

TEST(FileNames, NumberedNames) {
  // The number goes before the last dot, so archive.tar.gz becomes "archive.tar (2).gz". A leading
  // dot does not start an extension, which puts the number at the end of .profile, and "a." keeps
  // its final dot as an empty extension.
  struct Case {
    std::string name;
    std::uint32_t n;
    std::string want;
  } cases[] = {
      {"report.pdf", 1, "report (1).pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 2, "README (2)"},
      {".profile", 3, ".profile (3)"},
      {"a.", 4, "a (4)."},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_file_name(c.name, c.n), c.want);
}

TEST(FileNames, JoinAndSuffix) {
  EXPECT_EQ(*join_child_name("/data", "a.bin"), "/data/a.bin");
  EXPECT_EQ(*join_child_name("/data/", "a.bin"), "/data/a.bin");
  EXPECT_EQ(*join_child_name("/", "a.bin"), "/a.bin");
  // Joining validates the child name first, so ".." cannot lead out of the folder.
  EXPECT_EQ(join_child_name("/data", "..").error().text(), "the file name is not allowed");
  // The suffix is appended to the complete name, extension included. In the next check the byte
  // FF, which is not valid UTF-8, comes out as the replacement character U+FFFD, encoded as EF BF
  // BD.
  EXPECT_EQ(path_with_suffix("/data/a.bin", kPartSuffix), "/data/a.bin.twpart");
  EXPECT_EQ(path_with_suffix("/data/\xFF", kPartMetaSuffix), "/data/\xEF\xBF\xBD.twpart.meta");
}

// Components: repeated and trailing separators add nothing, "." adds nothing, ".." is a name.
TEST(FileNames, PathComponents) {
  // An absent part is nullopt, not an empty string: "/" has neither parent nor name, and the
  // relative "a" has no parent. In "a/.." the ".." counts as a component, so the parent is "a",
  // but it is not returned as a last name.
  struct Case {
    std::string path;
    std::optional<std::string> parent, last;
  } cases[] = {
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/home", "/", "home"},
      {"/home/ann", "/home", "ann"},
      {"/home/ann/", "/home", "ann"},
      {"/home//ann", "/home", "ann"},
      {"a/b/", "a", "b"},
      {"a/..", "a", std::nullopt},
      {"a", std::nullopt, "a"},
      {"/a/./b", "/a", "b"},
      {"/a/b/.", "/a", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
    EXPECT_EQ(path_last_name(c.path), c.last) << c.path;
  }
}

TEST(FileNames, UnixSecondsAndHex) {
  using namespace std::chrono;
  auto epoch = system_clock::time_point{};
  EXPECT_EQ(unix_seconds(std::nullopt), 0u);
  EXPECT_EQ(unix_seconds(epoch - seconds(5)), 0u);
  // Half a second before the epoch must not round down to -1, which would become a huge unsigned
  // value. After the epoch fractions are cut off, so 900 ms is still 0.
  EXPECT_EQ(unix_seconds(epoch - milliseconds(500)), 0u);
  EXPECT_EQ(unix_seconds(epoch + milliseconds(900)), 0u);
  EXPECT_EQ(unix_seconds(epoch + seconds(1)), 1u);
  EXPECT_EQ(unix_seconds(epoch + seconds(1700000000) + milliseconds(999)), 1700000000u);
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  // Each byte gives two digits, high half first, with leading zeros kept: 0x0f becomes "0f". The
  // optional second argument supplies the digits, here in upper case.
  EXPECT_EQ(hex_text(bytes), "000fa5ff");
  EXPECT_EQ(hex_text(bytes, "0123456789ABCDEF"), "000FA5FF");
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(Listings, SortOrder) {
  auto f = [](std::string n, std::string p = "") { return Entry{std::move(n), std::move(p), EntryKind::file, 0, 0}; };
  auto d = [](std::string n) { return Entry{std::move(n), "", EntryKind::dir, 0, 0}; };
  std::vector<Entry> v = {f("alpha"), d("zeta")};
  sort_listing(v);
  EXPECT_EQ(names_of(v), (std::vector<std::string>{"zeta", "alpha"}));

  // Comparison ignores case, which puts Banana between apple and cherry; by raw bytes it would
  // come first. A name that is a prefix of another precedes it, and "." sorts before "p", hence a,
  // a.txt, apple.
  v = {f("cherry"), f("Banana"), f("apple"), f("a.txt"), f("a")};
  sort_listing(v);
  EXPECT_EQ(names_of(v), (std::vector<std::string>{"a", "a.txt", "apple", "Banana", "cherry"}));

  // Names that differ only in case come out in the order they went in. Breaking the tie by raw
  // bytes would give README, Readme, readme, that is "132".
  v = {f("README", "1"), f("readme", "2"), f("Readme", "3")};
  sort_listing(v);
  EXPECT_EQ(v[0].path + v[1].path + v[2].path, "123");

  // Drives sort like files; U+0130 lower-cases to two characters ("i" and U+0307), so it sorts after
  // "ib" under the full mapping (a one-character mapping would put it first).
  v = {Entry{"\xC4\xB0"
             "a",
             "", EntryKind::drive, 0, 0},
       f("ib")};
  sort_listing(v);
  EXPECT_EQ(names_of(v), (std::vector<std::string>{"ib",
                                                   "\xC4\xB0"
                                                   "a"}));
}

TEST(Listings, ViewerFilter) {
  std::vector<Entry> v = {
      {"C:", "C:\\", EntryKind::drive, 0, 0},
      {"C:", "/x/C:", EntryKind::dir, 0, 0},
      {"con.txt", "/x/con.txt", EntryKind::file, 0, 0},
      {"dots.", "/x/dots.", EntryKind::dir, 0, 0},
      {"..", "/x/..", EntryKind::dir, 0, 0},
      {"x.twpart", "/x/x.twpart", EntryKind::file, 0, 0},
      {"a/b", "/x/a/b", EntryKind::file, 0, 0},
      {"ok.txt", "/x/ok.txt", EntryKind::file, 3, 4},
  };
  auto kept = filter_named_entries(v);
  // Both entries called "C:" stay, although `validate_file_name` refuses a colon. The others go
  // for a reserved name, a final dot, "..", a partial-file suffix and a slash. The kept entries
  // hold their order, so the kind at index 1 shows that the folder survived beside the drive.
  EXPECT_EQ(names_of(kept), (std::vector<std::string>{"C:", "C:", "ok.txt"}));
  EXPECT_EQ(kept[1].kind, EntryKind::dir);
}

TEST(Listings, LocalFilesOrder) {
  std::vector<LocalFile> v = {{"/b", 1}, {"/a/x", 9}, {"/a", 5}, {"/a", 2}, {"/\xC3\xA9", 1}, {"/z", 0}};
  sort_local_files(v);
  // Paths compare as unsigned bytes, so "/z" precedes "/é", whose first byte after the slash is
  // 0xC3; with signed bytes it would sort ahead of the ASCII names. Equal paths are ordered by the
  // number, 2 before 5.
  EXPECT_EQ(v, (std::vector<LocalFile>{{"/a", 2}, {"/a", 5}, {"/a/x", 9}, {"/b", 1}, {"/z", 0}, {"/\xC3\xA9", 1}}));
}

TEST(FilesErrors, TextsAndAnswers) {
  // `files_error_text` puts the kind or code in front of the text, while `error_response` returns
  // the code apart from a message that can stand alone. The same error is passed through both here
  // to pin the difference.
  auto not_dir = FilesError::failure(ErrorCode::not_a_directory, "that is not a folder");
  EXPECT_EQ(files_error_text(not_dir), "NotADirectory: that is not a folder");
  EXPECT_EQ(files_error_text(FilesError::failure(ErrorCode::busy, "x")), "Busy: x");
  EXPECT_EQ(files_error_text(FilesError::cancelled()), "cancelled");
  EXPECT_EQ(files_error_text(FilesError::integrity()), "integrity check failed: the received file does not match");
  EXPECT_EQ(files_error_text(FilesError::protocol("frame too large")), "protocol: frame too large");
  EXPECT_EQ(files_error_text(FilesError::os(ENOENT)), "io: No such file or directory (os error 2)");

  using P = std::pair<ErrorCode, std::string>;
  // ENOENT, EACCES and EPERM get a code and a fixed wording of their own; another errno such as
  // EPIPE becomes `io` with the system's text and number.
  EXPECT_EQ(error_response(FilesError::os(ENOENT)), P(ErrorCode::not_found, "not found"));
  EXPECT_EQ(error_response(FilesError::os(EACCES)), P(ErrorCode::denied, "access denied by the operating system"));
  EXPECT_EQ(error_response(FilesError::os(EPERM)), P(ErrorCode::denied, "access denied by the operating system"));
  EXPECT_EQ(error_response(FilesError::os(EPIPE)), P(ErrorCode::io, "Broken pipe (os error 32)"));
  EXPECT_EQ(error_response(not_dir), P(ErrorCode::not_a_directory, "that is not a folder"));
  EXPECT_EQ(error_response(FilesError::integrity()),
            P(ErrorCode::integrity, "the received file does not match its checksum"));
  // A cancellation is answered with the protocol code, so only the message separates it from a
  // real protocol error.
  EXPECT_EQ(error_response(FilesError::cancelled()), P(ErrorCode::protocol, "cancelled"));
  EXPECT_EQ(error_response(FilesError::protocol("x")), P(ErrorCode::protocol, "protocol: x"));
  EXPECT_EQ(error_response(background_task_failed()), P(ErrorCode::io, "background task failed"));
}

}  // namespace
}  // namespace tw::files
