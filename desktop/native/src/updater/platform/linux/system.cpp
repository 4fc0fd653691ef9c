#include "system.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tw/common/os_error.hpp"
#include "tw/updater/updater.hpp"

extern char** environ;

namespace tw::updater {

namespace fs = std::filesystem;

namespace detail {

namespace {

Result<void> make_private(const fs::path& dir) {
  const common::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(dir.string() + " is not a private folder of this user");
    return std::unexpected(common::os_error(errno));
  }
  struct stat st {};
  Result<void> out;
  if (::fstat(fd.get(), &st) != 0) {
    out = std::unexpected(common::os_error(errno));
  } else if (st.st_uid != ::geteuid()) {
    out = fail(dir.string() + " is not a private folder of this user");
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    out = std::unexpected(common::os_error(errno));
  }
  return out;
}

}  // namespace

Result<void> ensure_private_dir(const fs::path& dir, int private_levels) {
  // Missing folders from the deepest existing one down, each created private.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(common::os_error(errno));
  }
  fs::path level = dir;
  for (int i = 0; i < private_levels && !level.empty(); ++i, level = level.parent_path()) {
    if (auto r = make_private(level); !r) return r;
  }
  return {};
}

Result<OutFile> OutFile::create_unique(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::string name = (dir / std::string(prefix)).string();
  name += "XXXXXX";
  name += suffix;
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::os_error(errno));
  OutFile file;
  file.fd_.reset(fd);
  file.path_ = name;
  return file;
}

Result<void> OutFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> OutFile::close() {
  if (fd_.close() != 0) return std::unexpected(common::os_error(errno));
  return {};
}

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  // A program whose file was replaced or removed since it started.
  if (exe.string().ends_with(" (deleted)")) return std::unexpected(common::os_error(ENOENT));
  return exe;
}

namespace {

// What the spawning children report through the status pipe.
struct Report {
  int kind;  // 0: the process id; 1: a failed fork (errno); 2: a failed exec (errno)
  int value;
};

void write_report(int fd, int kind, int value) {
  const Report r{kind, value};
  [[maybe_unused]] const ssize_t n = ::write(fd, &r, sizeof r);
}

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void exec_detached(char* const* argv, int status_fd, int max_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // Every other descriptor closes at exec, the status pipe included.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (::chdir("/") != 0) {
    // Staying in the current folder does no harm.
  }
  ::execve(argv[0], argv, environ);
  write_report(status_fd, 2, errno);
  ::_exit(127);
}

}  // namespace

Result<int> spawn_detached(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(common::os_error(EINVAL));
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  struct rlimit limit {};
  const int max_fd =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur) : 65536;

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return std::unexpected(common::os_error(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(status[0]);
    ::close(status[1]);
    return std::unexpected(common::os_error(e));
  }
  if (child == 0) {
    // The intermediate: a new session, then a grandchild that init adopts once this one exits.
    ::close(status[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      write_report(status[1], 1, errno);
      ::_exit(1);
    }
    if (grandchild > 0) {
      write_report(status[1], 0, grandchild);
      ::_exit(0);
    }
    exec_detached(argv.data(), status[1], max_fd);
  }
  ::close(status[1]);
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches its end once the intermediate has exited and the grandchild has executed
  // the program (or failed to).
  int pid = -1;
  int failure = 0;
  Report r{};
  for (;;) {
    const ssize_t n = ::read(status[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 0) pid = r.value;
    else failure = r.value;
  }
  ::close(status[0]);
  if (failure != 0) return std::unexpected(common::os_error(failure));
  if (pid < 0) return std::unexpected(common::os_error(ECHILD));
  return pid;
}

}  // namespace detail

fs::path InstallLock::path_in(const fs::path& dir) { return dir / "install.lock"; }

Result<InstallLock> InstallLock::take(const fs::path& dir) {
  // Never inherited: the installer must not hold the program's copy of the lock.
  common::Fd fd(::open(path_in(dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(common::os_error(errno));
  // Locks belong to open files, so a second taker in this process is refused as well.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("an update is already being installed");
    return std::unexpected(common::os_error(errno));
  }
  return InstallLock(std::move(fd));
}

namespace {

// An empty or relative variable counts as unset.
std::optional<fs::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value != '/') return std::nullopt;
  return fs::path(value);
}

fs::path home_folder() {
  if (auto home = absolute_from_env("HOME")) return *home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

fs::path updates_dir() {
  fs::path base;
  if (auto cache = absolute_from_env("XDG_CACHE_HOME")) {
    base = *cache;
  } else if (fs::path home = home_folder(); !home.empty()) {
    base = home / ".cache";
  } else {
    return {};  // no private place: creating the staging folder fails
  }
  return base / "Tarnwick" / "updates";
}

}  // namespace tw::updater
