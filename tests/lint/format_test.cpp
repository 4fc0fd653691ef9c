// Every C++ file of the tree keeps the layout .clang-format describes: clang-format would change
// nothing. To lay out the whole tree again: scripts/format.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace tw::lint {
namespace {

const std::string kClangFormat = TW_CLANG_FORMAT;

// Makes one shell word. A quote inside the text closes the quoting, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Run {
  // Stays -1 when the command could not be started or did not exit normally, so neither can pass
  // for exit code 0.
  int status = -1;
  std::string output;
};

Run run(const std::string& command) {
  Run r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
  const int status = ::pclose(pipe);
  // `pclose` returns a wait status, not the exit code, so the code has to be extracted.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The files among `files` (relative to `root`) whose layout clang-format would change.
std::set<std::string> unformatted(const fs::path& root, const std::vector<std::string>& files) {
  std::set<std::string> wanted(files.begin(), files.end());
  std::set<std::string> found;
  constexpr std::size_t kBatch = 200;  // keeps each command line short
  // 450 files make batches starting at 0, 200 and 400, the last with 50 files. An empty list runs
  // no command and gives an empty set.
  for (std::size_t at = 0; at < files.size(); at += kBatch) {
    std::string command = "cd " + quoted(root.string()) + " && " + quoted(kClangFormat) + " --dry-run --style=file";
    for (std::size_t i = at; i < std::min(files.size(), at + kBatch); ++i) command += " " + quoted(files[i]);
    const Run r = run(command + " 2>&1");
    // A refused style file or an unreadable source is a failure of its own, not a clean tree.
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    std::size_t begin = 0;
    while (begin < r.output.size()) {
      std::size_t end = r.output.find('\n', begin);
      if (end == std::string::npos) end = r.output.size();
      const std::string line = r.output.substr(begin, end - begin);
      begin = end + 1;
      // "sub/a.hpp:3:5: warning: ..." gives "sub/a.hpp". Echoed source lines fail the `wanted`
      // test, and the set merges repeated reports of one file.
      const std::string file = line.substr(0, line.find(':'));
      if (wanted.contains(file) && line.find("[-Wclang-format-violations]") != std::string::npos) found.insert(file);
    }
  }
  return found;
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The check itself: beside the tree's style file, only the files clang-format would change are named.
TEST(Format, NamesTheFilesWhoseLayoutDiffers) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("tw-format-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  // With --style=file the style is searched upwards from each source, so this one copy also covers
  // "sub".
  fs::copy_file(fs::path(TW_SOURCE_DIR) / ".clang-format", dir / ".clang-format");
  struct Case {
    const char* file;
    const char* text;
    bool differs;
  };
  const Case cases[] = {
      {"laid_out.cpp", "int main() { return 0; }\n", false},
      {"sub/laid_out.hpp", "#pragma once\n\nnamespace a {\nclass B {\npublic:\n  int c_ = 0;\n};\n}  // namespace a\n",
       false},
      {"short_if.cpp", "int f(int x) {\n  if (x < 0) return 0;\n  return x;\n}\n", false},
      {"spacing.cpp", "int  main( ){return 0;}\n", true},
      {"sub/long_line.hpp",
       "int f(int aaaaaaaaaaaaaaaaaaaa, int bbbbbbbbbbbbbbbbbbbbbb, int cccccccccccccccccccccc, int ddddddddddddddd, "
       "int "
       "eeeeeeeeeee);\n",
       true},
      {"indent.cpp", "int f() {\n    return 1;\n}\n", true},
  };
  std::vector<std::string> files;
  std::set<std::string> expected;
  for (const Case& c : cases) {
    write(dir / c.file, c.text);
    files.push_back(c.file);
    if (c.differs) expected.insert(c.file);
  }
  EXPECT_EQ(unformatted(dir, files), expected);
  fs::remove_all(dir);
}

TEST(Format, HoldsForEverySourceOfTheTree) {
  const fs::path root = TW_SOURCE_DIR;
  std::vector<std::string> files;
  for (const char* top : {"core", "desktop/native", "tools", "tests"}) {
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() && (name == "node_modules" || name.starts_with("build"))) {
        // Only stops the descent into this directory; the loop's own increment then moves on to
        // the next entry.
        it.disable_recursion_pending();
        continue;
      }
      const auto ext = it->path().extension();
      if (it->is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h"))
        files.push_back(fs::relative(it->path(), root).string());
    }
  }
  // Directory iteration has no specified order; sorting keeps the batches the same from run to
  // run.
  std::sort(files.begin(), files.end());
  // With no files `unformatted` would return an empty set and the test would pass without checking
  // anything.
  ASSERT_GT(files.size(), 100u);
  const auto differ = unformatted(root, files);
  std::string all;
  for (const auto& file : differ) all += "  " + file + "\n";
  EXPECT_TRUE(differ.empty()) << differ.size() << " of " << files.size()
                              << " files differ from the layout of .clang-format (scripts/format lays them out):\n"
                              << all;
}

}  // namespace
}  // namespace tw::lint
