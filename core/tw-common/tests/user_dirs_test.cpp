/*
 * Checks how one folder is looked up in the text of an XDG user-directories file. Each row gives
 * the text, the kind to look for and the path expected, with the home folder passed in, so the
 * result does not depend on the machine's environment.
 */
#include "tw/common/user_dirs.hpp"

#include <gtest/gtest.h>

namespace tw::common {
namespace {

TEST(UserDirs, LinesOfTheFile) {
  const std::filesystem::path home = "/home/ana";
  const struct {
    const char* text;
    const char* kind;
    // No value means no usable line was found, which differs from an empty path.
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "DESKTOP", "/home/ana/Schreibtisch"},
      {"XDG_DOCUMENTS_DIR=\"/data/Dokumente\"", "DOCUMENTS", "/data/Dokumente"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "DOWNLOAD", "/home/ana"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", "DOWNLOAD", "/home/ana"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/T\\\"l\\\\d\\$x\"", "DOWNLOAD", "/home/ana/T\"l\\d$x"},
      {"XDG_VIDEOS_DIR=\"$HOME/Vidéos\"\r", "VIDEOS", "/home/ana/Vidéos"},
      {"# XDG_DESKTOP_DIR=\"$HOME/Old\"\nXDG_DESKTOP_DIR=\"$HOME/New\"", "DESKTOP", "/home/ana/New"},
      {"XDG_DESKTOP_DIR=\"$HOME/First\"\nXDG_DESKTOP_DIR=\"$HOME/Second\"", "DESKTOP", "/home/ana/Second"},
      {"XDG_DESKTOP_DIR=\"$HOME/Good\"\nXDG_DESKTOP_DIR=\"relative\"", "DESKTOP", "/home/ana/Good"},
      // What the file's rules do not allow names nothing.
      {"XDG_DESKTOP_DIR=\"Desktop\"", "DESKTOP", std::nullopt},
      {"XDG_DESKTOP_DIR=$HOME/Desktop", "DESKTOP", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop", "DESKTOP", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOMEX/Desktop\"", "DESKTOP", std::nullopt},
      {"XDG_DESKTOPS_DIR=\"$HOME/Desktop\"", "DESKTOP", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", "DESKTOP", std::nullopt},
      {"", "DESKTOP", std::nullopt},
  };
  // The last usable line wins: First then Second gives Second, but Good followed by a relative
  // path keeps Good.
  for (const auto& c : cases) {
    EXPECT_EQ(user_dir_from(c.text, home, c.kind), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tw::common
