#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "system.hpp"
#include "temp_folder.hpp"
#include "tw/updater/updater.hpp"

namespace tw::updater {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

TEST(UpdatesDir, TheCacheFolderOfTheXdgLayout) {
  ScopedEnv home("HOME", "/home/pat");
  const struct {
    const char* cache;
    const char* want;
  } cases[] = {
      {"/var/cache/pat", "/var/cache/pat/Tarnwick/updates"},
      {"", "/home/pat/.cache/Tarnwick/updates"},                // empty counts as unset
      {"relative/cache", "/home/pat/.cache/Tarnwick/updates"},  // so does a relative one
      {nullptr, "/home/pat/.cache/Tarnwick/updates"},
  };
  for (const auto& c : cases) {
    ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(updates_dir(), fs::path(c.want)) << (c.cache ? c.cache : "unset");
  }
  // Never the shared temporary folder, even without a usable HOME: the user's entry decides.
  ScopedEnv no_home("HOME", "");
  ScopedEnv no_cache("XDG_CACHE_HOME", nullptr);
  EXPECT_NE(updates_dir().string().find("/.cache/Tarnwick/updates"), std::string::npos) << updates_dir();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PrivateStagingFolder, IsMadeOrTightenedAndNeverAnotherUsersOrALink) {
  TempFolder temp;
  const fs::path staging = temp.path() / "cache" / "Tarnwick" / "updates";
  ASSERT_TRUE(detail::ensure_private_dir(staging, 2).has_value());
  EXPECT_EQ(mode_of(temp.path() / "cache"), 0700u);
  EXPECT_EQ(mode_of(staging.parent_path()), 0700u);
  EXPECT_EQ(mode_of(staging), 0700u);

  ::chmod(staging.c_str(), 0755);
  ::chmod(staging.parent_path().c_str(), 0777);
  ASSERT_TRUE(detail::ensure_private_dir(staging, 2).has_value());
  EXPECT_EQ(mode_of(staging), 0700u);
  EXPECT_EQ(mode_of(staging.parent_path()), 0700u);

  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path linked = temp.path() / "linked" / "Tarnwick" / "updates";
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(elsewhere, linked);
  auto refused = detail::ensure_private_dir(linked, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), linked.string() + " is not a private folder of this user");

  if (::geteuid() == 0) {  // only root can give a folder away
    const fs::path foreign = temp.path() / "foreign" / "Tarnwick" / "updates";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.parent_path().c_str(), 65534, 65534), 0);
    refused = detail::ensure_private_dir(foreign, 2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), foreign.parent_path().string() + " is not a private folder of this user");
  }
}

TEST(UpdateLastResult, ReadOnceWhenWellFormed) {
  TempFolder temp;
  const fs::path file = temp.path() / "last-result.txt";
  const struct {
    std::string content;
    std::optional<LastUpdateResult> want;
  } cases[] = {
      {"1.2.3 0\n", LastUpdateResult{"1.2.3", 0}},
      {"0.10.0 3010", LastUpdateResult{"0.10.0", 3010}},
      {"1.2.3 1603 and more", LastUpdateResult{"1.2.3", 1603}},
      {" \t01.2.3\r\n+7\n", LastUpdateResult{"01.2.3", 7}},
      {"1.2.3\u3000-2147483648", LastUpdateResult{"1.2.3", -2147483648}},
      {"1.2.3 2147483648", std::nullopt},
      {"1.2.3 12a", std::nullopt},
      {"1.2.3 +", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2 0", std::nullopt},
      {"", std::nullopt},
      // More than the script ever writes: not read beyond its first 4 KiB, and removed.
      {"1.2.3 0" + std::string(64 << 10, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary) << c.content;
    EXPECT_EQ(update_last_result(temp.path()), c.want) << c.content.substr(0, 40);
    EXPECT_FALSE(fs::exists(file)) << "read once, well formed or not: " << c.content.substr(0, 40);
    EXPECT_EQ(update_last_result(temp.path()), std::nullopt);
  }
  // A file that is no UTF-8 text is not read, so it stays.
  std::ofstream(file, std::ios::binary) << "1.2.3 \xff";
  EXPECT_EQ(update_last_result(temp.path()), std::nullopt);
  EXPECT_TRUE(fs::exists(file));
}

TEST(InstallLock, OneHolderAtATime) {
  TempFolder temp;
  auto first = InstallLock::take(temp.path());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = InstallLock::take(temp.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "an update is already being installed");
  { InstallLock released = std::move(*first); }
  EXPECT_TRUE(InstallLock::take(temp.path()).has_value());
}

TEST(SpawnDetached, TheProgramInheritsNoDescriptorAndIsNoChildOfOurs) {
  // A pipe whose write end this process leaves inheritable: its reader sees the end of the pipe
  // only when no process holds that end any more.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TempFolder temp;
  auto lock = InstallLock::take(temp.path());
  ASSERT_TRUE(lock.has_value());

  auto pid = detail::spawn_detached({"/bin/sleep", "30"});
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the program holds the pipe";
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);

  // Not our child, and in another session (whose leader has gone, so it never gets a terminal).
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  EXPECT_NE(::getsid(*pid), *pid);
  // The lock is not held through it: after we let go, another taker gets it.
  { InstallLock released = std::move(*lock); }
  EXPECT_TRUE(InstallLock::take(temp.path()).has_value());
  ::kill(*pid, SIGKILL);

  auto missing = detail::spawn_detached({"/nonexistent/program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace tw::updater
