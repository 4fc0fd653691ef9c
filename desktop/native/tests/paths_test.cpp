// Where the shell's files go, for each environment the program may meet.

#include "shell/paths.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// The map is captured by value, so the returned function stays usable after the argument is gone.
// An unknown name gives nullopt while a variable set to "" gives an empty string, a difference the
// XDG_DATA_HOME cases depend on.
Env env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Paths, DataDirectoryAndCrashLogFolder) {
  const fs::path tmp = fs::temp_directory_path();
  struct Case {
    std::map<std::string, std::string> env;
    fs::path data;
    fs::path crash;
  };
  // TW_DATA_DIR wins over everything and is used as it stands, without the application folder. An
  // absolute XDG_DATA_HOME comes before HOME; an empty or relative one counts as unset.
  const Case cases[] = {
      {{{"TW_DATA_DIR", "/d"}, {"HOME", "/home/u"}}, "/d", "/d"},
      {{{"HOME", "/home/u"}},
       "/home/u/.local/share/com.quillmar.tarnwick",
       "/home/u/.local/share/com.quillmar.tarnwick"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x"}}, "/x/com.quillmar.tarnwick", "/x/com.quillmar.tarnwick"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}},
       "/home/u/.local/share/com.quillmar.tarnwick",
       "/home/u/.local/share/com.quillmar.tarnwick"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}},
       "/home/u/.local/share/com.quillmar.tarnwick",
       "/home/u/.local/share/com.quillmar.tarnwick"},
      // No per-user folder: the data goes to the temporary folder, the crash log beside the
      // working directory.
      {{}, tmp / "Tarnwick", "./com.quillmar.tarnwick"},
  };
  for (const auto& c : cases) {
    const auto env = env_of(c.env);
    EXPECT_EQ(data_directory(env), c.data);
    EXPECT_EQ(crash_log_folder(env), c.crash);
  }
}

TEST(Paths, Exports) {
  EXPECT_EQ(export_folder(env_of({})), fs::temp_directory_path() / "Documents" / "Tarnwick");
  // The home folder need not exist: the path is only put together from the variable.
  EXPECT_EQ(export_folder(env_of({{"HOME", "/nonexistent-home"}})), fs::path("/nonexistent-home/Documents/Tarnwick"));
}

TEST(Paths, PathTextReplacesBytesThatAreNotUtf8) {
  // The lone byte ff becomes U+FFFD (ef bf bd) and the valid c3 a9 is kept. The literals are split
  // before "b" because \xffb would be read as a single hex escape.
  EXPECT_EQ(path_text("/tmp/a\xff"
                      "b/\xc3\xa9"),
            "/tmp/a\xef\xbf\xbd"
            "b/\xc3\xa9");
}

}  // namespace
}  // namespace tw::shell
