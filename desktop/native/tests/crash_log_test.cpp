// The crash log: one entry per fatal failure, each with a backtrace, written by the handlers the
// program installs (checked in child processes, which the failures end).

#include "shell/crash_log.hpp"

#include "tw/common/async/task_failure.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// A log that was never written reads as an empty string, from which entries() makes an empty list.
// The count checks in the tests then fail.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> entries(const std::string& log) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each entry ends in a blank line, and the search resumes just past it. For "a\n\nb\n\n" start
  // goes 0, 3, 6, which equals the length, so nothing is left over.
  for (std::size_t end; (end = log.find("\n\n", start)) != std::string::npos; start = end + 2)
    out.push_back(log.substr(start, end - start));
  EXPECT_EQ(start, log.size()) << "the log ends inside an entry";
  return out;
}

[[noreturn]] void throw_boom() { throw std::runtime_error("boom"); }

// Recursion without end: the main thread's stack overflows.
int deep(int n) {
  // The volatile buffer makes each call use at least 1 KiB of stack, and reading it after the
  // recursive call keeps that call from becoming a loop. The counter cannot overflow first: 2^31
  // such frames would need 2 TiB.
  volatile char pad[1024];
  pad[0] = static_cast<char>(n);
  if (n >= 0) return deep(n + 1) + pad[0];  // always: the stack runs out first
  return pad[0];
}

class CrashLog : public ::testing::Test {
protected:
  void SetUp() override {
    // Neither this folder nor its parent exists at the start, so the code that writes the log has
    // to create both.
    dir_ = fs::temp_directory_path() / ("tw-crash-" + std::to_string(::getpid())) / "data";
    fs::remove_all(dir_.parent_path());
  }
  void TearDown() override { fs::remove_all(dir_.parent_path()); }

  // Runs `body` in a child with the handlers installed; answers its wait status.
  int in_child(void (*body)() noexcept) {
    // The child gets its own copy of memory, so the parent learns only what reaches crash.log and
    // the wait status. Handlers installed in the child leave the test program's own untouched.
    const pid_t pid = ::fork();
    if (pid == 0) {
      install_crash_log(dir_);
      // The body is noexcept, so an escaping exception terminates the child instead of unwinding
      // into the test framework's copy there. A body that returns leads to _exit, which skips exit
      // handlers and buffered output inherited from the parent.
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  fs::path dir_;
};

TEST_F(CrashLog, EntryForm) {
  EXPECT_EQ(crash_entry(1700000000, "what happened", "  frame 1\n  frame 2"),
            "[1700000000] what happened\n  frame 1\n  frame 2\n\n");
  // A negative time is written as 0. An empty backtrace still takes up its line, which gives three
  // newlines in a row.
  EXPECT_EQ(crash_entry(-5, "before 1970", ""), "[0] before 1970\n\n\n");
}

TEST_F(CrashLog, TwoFailuresTwoEntries) {
  // Taken before the first write, so the entry's stamp can be equal or later but not earlier.
  const auto before = std::time(nullptr);
  write_crash_log(dir_, "first");
  write_crash_log(dir_, "second");
  const auto log = read(dir_ / "crash.log");
  const auto e = entries(log);
  ASSERT_EQ(e.size(), 2u) << log;
  std::smatch m;
  // The match results point into e[0], so the list must outlive them. The two spaces before \S
  // require an indented backtrace line after the title.
  ASSERT_TRUE(std::regex_search(e[0], m, std::regex(R"(^\[(\d+)\] first\n  \S)"))) << e[0];
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_TRUE(std::regex_search(e[1], std::regex(R"(^\[\d+\] second\n)")));
  // The backtrace names the functions it passed, readably.
  EXPECT_NE(e[0].find("tw::shell::write_crash_log("), std::string::npos) << e[0];
}

TEST_F(CrashLog, UncaughtExceptionWritesOneEntry) {
  const int status = in_child([]() noexcept { throw_boom(); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const auto e = entries(read(dir_ / "crash.log"));
  ASSERT_EQ(e.size(), 1u);  // the abort that follows adds none
  EXPECT_TRUE(std::regex_search(
      e[0],
      std::regex(
          R"(^\[\d+\] terminate called after an uncaught exception: std::runtime_error: boom on thread '[^']*'\n  \S)")))
      << e[0];
}

TEST_F(CrashLog, FatalSignalWritesOneEntryAndEndsWithTheSignal) {
  const int status = in_child([]() noexcept { ::raise(SIGSEGV); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const auto e = entries(read(dir_ / "crash.log"));
  ASSERT_EQ(e.size(), 1u);
  // Unlike the entries above, the backtrace after a signal starts at the margin, so the pattern
  // allows no indent.
  EXPECT_TRUE(std::regex_search(e[0], std::regex(R"(^\[\d+\] fatal signal 11 \(SIGSEGV\) on thread '[^']*'\n\S+)")))
      << e[0];
}

TEST_F(CrashLog, StackOverflowStillWritesItsEntry) {
  // With the main stack used up, a handler can run only on a stack of its own. Without one the
  // child would still die of SIGSEGV, but the log would stay empty.
  const int status = in_child([]() noexcept { (void)deep(0); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const auto e = entries(read(dir_ / "crash.log"));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(std::regex_search(e[0], std::regex(R"(^\[\d+\] fatal signal 11 \(SIGSEGV\))"))) << e[0];
}

// Exceptions that escape tasks reach the crash log through the process's task-failure hook.
TEST_F(CrashLog, TaskFailureIsRecordedAndTheProcessGoesOn) {
  const int status = in_child([]() noexcept {
    async::report_task_failure(std::make_exception_ptr(std::logic_error("bad state")));
    // An int has no what() to quote, so its entry can say only that the type was a different one.
    async::report_task_failure(std::make_exception_ptr(42));
  });
  // A normal exit with 0 shows that both reports returned and the body ran to its end.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto e = entries(read(dir_ / "crash.log"));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(std::regex_search(
      e[0], std::regex(R"(^\[\d+\] exception escaped a task on thread '[^']*': std::logic_error: bad state\n)")));
  EXPECT_TRUE(std::regex_search(e[1], std::regex(R"(an exception of a type other than std::exception\n)")));
}

TEST_F(CrashLog, FatalErrorExitsWith101) {
  const int status = in_child([]() noexcept { fatal_error("Failed to setup app: no icon"); });
  ASSERT_TRUE(WIFEXITED(status));
  // Had fatal_error returned, the child would have ended with 0, so 101 also shows that it does
  // not come back.
  EXPECT_EQ(WEXITSTATUS(status), 101);
  const auto e = entries(read(dir_ / "crash.log"));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(std::regex_search(e[0], std::regex(R"(^\[\d+\] Failed to setup app: no icon\n)")));
}

}  // namespace
}  // namespace tw::shell
