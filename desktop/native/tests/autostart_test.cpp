// The XDG autostart entry: its text as the desktop's own parser reads it, and switching it.

#include "shell/autostart.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so a missing entry shows up as a failed
// comparison. Binary mode keeps the bytes exactly as they were written.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command line as a desktop environment runs it: GLib's key-file and argv rules.
std::vector<std::string> exec_argv(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  // A failed load is recorded but does not return, so the frees below still run. Exec then reads
  // as null and the result is an empty vector, which matches no expected command.
  EXPECT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, &error)) << (error ? error->message : "");
  g_clear_error(&error);
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &error);
  std::vector<std::string> out;
  // Field codes first ("%%" is a percent sign), then the quoting, as the desktop's launcher does.
  std::string line = exec != nullptr ? exec : "";
  // Erasing one sign and then stepping past the other keeps a kept "%" from pairing with what
  // follows. "100%%/bin" matches at 3, becomes "100%/bin" and the search resumes at 4; "%%%%"
  // becomes "%%", not "%".
  for (std::size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) line.erase(at, 1);
  gchar** argv = nullptr;
  // Parsing fails on an empty line or unbalanced quotes. argv then holds nothing to free, and the
  // result stays empty.
  if (exec != nullptr && g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a != nullptr; ++a) out.emplace_back(*a);
    g_strfreev(argv);
  }
  g_free(exec);
  g_clear_error(&error);
  g_key_file_free(kf);
  return out;
}

class AutostartEntry : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // share the folder, hence the removal both before and after each.
    dir_ = fs::temp_directory_path() / ("tw-autostart-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // SetUp creates none of these folders, so enabling has to make both levels above the entry
  // itself.
  fs::path entry() const { return dir_ / "config" / "autostart" / "tarnwick.desktop"; }
  fs::path dir_;
};

TEST_F(AutostartEntry, EnableRewriteDisable) {
  // The space, quotes, dollar and backtick matter to the shell-style quoting, and the percent sign
  // to the field codes. The path must come back as one unchanged argument.
  const fs::path exe = "/opt/Tar nwick \"x\" $HOME `y` 100%/bin/tarnwick";
  Autostart a(entry(), exe);
  EXPECT_FALSE(a.enabled());
  ASSERT_TRUE(a.set(false, false));  // removing a missing entry succeeds

  ASSERT_TRUE(a.set(true, true));
  EXPECT_TRUE(a.enabled());
  EXPECT_EQ(exec_argv(entry()), (std::vector<std::string>{exe.string(), "--minimized"}));
  EXPECT_NE(read(entry()).find("[Desktop Entry]\nType=Application\nName=Tarnwick\n"), std::string::npos);

  ASSERT_TRUE(a.set(true, false));  // rewritten in place, one entry
  EXPECT_EQ(exec_argv(entry()), (std::vector<std::string>{exe.string()}));
  // Counting the folder's contents also catches a temporary file left behind by the rewrite.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

  // The second flag has no bearing on switching off: true here removes the entry just as false
  // would.
  ASSERT_TRUE(a.set(false, true));
  EXPECT_FALSE(a.enabled());
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartEntry, AnyFileOfThatNameCounts) {
  fs::create_directories(entry().parent_path());
  // The unnamed stream closes at the end of this statement, so the text is on disk before
  // enabled() looks.
  std::ofstream(entry()) << "not a desktop entry";
  EXPECT_TRUE(Autostart(entry(), "/bin/true").enabled());
}

TEST_F(AutostartEntry, FailuresCarryTheSystemText) {
  // A folder where the entry belongs cannot be removed as a file.
  fs::create_directories(entry());
  auto off = Autostart(entry(), "/bin/true").set(false, false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "autostart entry: error 21");

  // A file where the autostart folder belongs.
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "config");
  std::ofstream(dir_ / "config" / "autostart") << "";
  auto on = Autostart(entry(), "/bin/true").set(true, false);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text(), "autostart entry: Not a directory");

  // With no entry path, which is what autostart_entry_path answers when no folder is known,
  // switching on reports failure and enabled() is false.
  auto nowhere = Autostart(std::nullopt, "/bin/true").set(true, false);
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(Autostart(std::nullopt, "/bin/true").enabled());
}

TEST_F(AutostartEntry, AnInstalledProgramStartsThroughItsLauncher) {
  const fs::path release = dir_ / "prefix" / "share" / "tarnwick" / "0.9.0" / "bin" / "tarnwick";
  fs::create_directories(release.parent_path());
  EXPECT_EQ(autostart_target(release), release);  // no launcher yet
  fs::create_directories(dir_ / "prefix" / "bin");
  // The link's target is relative to prefix/bin, and no "current" folder is created here, so the
  // link dangles. The launcher must be chosen because the link exists, not because it leads to a
  // file.
  fs::create_symlink("../share/tarnwick/current/bin/tarnwick", dir_ / "prefix" / "bin" / "tarnwick");
  EXPECT_EQ(autostart_target(release), dir_ / "prefix" / "bin" / "tarnwick");
  EXPECT_EQ(autostart_target("/work/build/desktop/native/tarnwick"), fs::path("/work/build/desktop/native/tarnwick"));
}

TEST(AutostartPath, FollowsTheConfigFolder) {
  // The inner lambda copies the map, so the returned Env stays usable after this call's own vars
  // is gone.
  auto env = [](std::map<std::string, std::string> vars) -> Env {
    return [vars](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(std::string(n));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(autostart_entry_path(env({{"HOME", "/home/u"}})), fs::path("/home/u/.config/autostart/tarnwick.desktop"));
  EXPECT_EQ(autostart_entry_path(env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}})),
            fs::path("/c/autostart/tarnwick.desktop"));
  // An empty XDG_CONFIG_HOME counts as unset and falls back to HOME, rather than giving a path
  // that starts at "autostart".
  EXPECT_EQ(autostart_entry_path(env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}})),
            fs::path("/home/u/.config/autostart/tarnwick.desktop"));
  EXPECT_EQ(autostart_entry_path(env({})), std::nullopt);
}

}  // namespace
}  // namespace tw::shell
