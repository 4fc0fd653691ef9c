/*
 * Checks which programs the system actions start and how their outcomes turn into results, without
 * touching the machine. A recording runner takes the place of the process runner: it stores the
 * argument lists it is given and hands back preset results, so a test sets the results first,
 * calls restart() or lock(), and then compares the lists. Questions whose output matters are kept
 * apart from plain runs, which shows that a refused restart ran nothing. The last test uses the
 * real process runner on small standard programs instead.
 */
#include <gtest/gtest.h>

#include "tw/input/system_actions.hpp"

namespace tw::input {
namespace {

// Stands in for the system programs: no test may restart or lock the machine.
class RecordingRunner : public CommandRunner {
public:
  Result<int> run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    return answer;
  }
  Result<std::string> output(const std::vector<std::string>& argv) override {
    questions.push_back(argv);
    return logind;
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<std::vector<std::string>> questions;
  // The defaults let both actions succeed, so a test overrides just the result it is about.
  Result<int> answer = 0;
  Result<std::string> logind = std::string("s \"yes\"\n");
};

TEST(SystemActions, RunTheSystemProgramsByAbsolutePath) {
  const std::vector<std::string> root_restart = {"/usr/bin/systemd-run",
                                                 "--quiet",
                                                 "--on-active=15",
                                                 "--timer-property=AccuracySec=1s",
                                                 "--description=Restart requested from a Tarnwick session",
                                                 "/usr/bin/systemctl",
                                                 "reboot",
                                                 "--message=Restart requested from a Tarnwick session"};
  std::vector<std::string> user_restart = root_restart;
  // Inserted at index 1, after the program path, where the options begin.
  user_restart.insert(user_restart.begin() + 1, "--user");
  const std::vector<std::string> lock = {"/usr/bin/loginctl", "lock-session"};
  const std::vector<std::string> can_reboot = {"/usr/bin/busctl",
                                               "--system",
                                               "call",
                                               "org.freedesktop.login1",
                                               "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager",
                                               "CanReboot"};

  for (bool as_root : {true, false}) {
    auto runner = std::make_shared<RecordingRunner>();
    auto actions = new_system_actions(runner, default_system_commands(as_root));
    ASSERT_TRUE(actions->restart());
    ASSERT_TRUE(actions->lock());
    // A single question for two actions: lock() runs its program without asking first.
    EXPECT_EQ(runner->questions, std::vector<std::vector<std::string>>{can_reboot});
    ASSERT_EQ(runner->calls.size(), 2u);
    EXPECT_EQ(runner->calls[0], as_root ? root_restart : user_restart);
    EXPECT_EQ(runner->calls[1], lock);
  }
}

// The login manager is asked before anything is answered: only its "yes" lets the restart go
// ahead; every other answer, or none, refuses it without running anything.
TEST(SystemActions, RestartOnlyWhenTheLoginManagerSaysYes) {
  // The text is busctl's printed form, a type letter and a quoted string. The line end is
  // optional, while "yesterday" shows that matching a prefix is not enough.
  const struct {
    Result<std::string> logind;
    bool restarts;
  } cases[] = {
      {std::string("s \"yes\"\n"), true},
      {std::string("s \"yes\""), true},
      {std::string("s \"no\"\n"), false},
      {std::string("s \"challenge\"\n"), false},
      {std::string("s \"na\"\n"), false},
      {std::string("s \"yesterday\"\n"), false},
      {std::string(""), false},
      {fail("exit code 1"), false},
      {fail("No such file or directory"), false},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    runner->logind = c.logind;
    auto r = new_system_actions(runner, default_system_commands(false))->restart();
    const std::string what = c.logind ? *c.logind : c.logind.error().text();
    EXPECT_EQ(r.has_value(), c.restarts) << what;
    if (!c.restarts) {
      EXPECT_EQ(r.error().text(), "shutdown refused") << what;
      EXPECT_TRUE(runner->calls.empty()) << what;
    }
  }
}

// logind keeps its "yes" here, so restart() gets as far as running its program. An exit code of 1
// becomes the action's own refusal text; a program that could not be started passes its error
// through unchanged.
TEST(SystemActions, Failures) {
  const struct {
    Result<int> answer;
    const char* restart;
    const char* lock;
  } cases[] = {
      {1, "shutdown refused", "lock refused"},
      {fail("No such file or directory"), "No such file or directory", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    runner->answer = c.answer;
    auto actions = new_system_actions(runner, default_system_commands(true));
    auto r = actions->restart();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.restart);
    auto l = actions->lock();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), c.lock);
  }
}

TEST(ProcessRunner, RunsProgramsWithoutShellOrPathSearch) {
  auto runner = new_process_runner();
  EXPECT_EQ(runner->run({"/bin/true"}), 0);
  EXPECT_EQ(runner->run({"/bin/sh", "-c", "exit 3"}), 3);
  // Arguments are not interpreted by a shell.
  EXPECT_EQ(runner->run({"/bin/test", "a;b", "=", "a;b"}), 0);
  auto missing = runner->run({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  // The bare name fails although /bin/true exists, because PATH is not searched.
  EXPECT_FALSE(runner->run({"true"}));

  EXPECT_EQ(runner->output({"/bin/echo", "s \"yes\""}), std::string("s \"yes\"\n"));
  // A non-zero exit turns into an error, and the text printed before it is not returned.
  EXPECT_EQ(runner->output({"/bin/sh", "-c", "echo partial; exit 3"}).error().text(), "exit code 3");
  EXPECT_EQ(runner->output({"/nonexistent/program"}).error().text(), "No such file or directory");
  // Output is cut at 64 KiB: of the 100000 bytes written, 65536 come back, and the call still
  // succeeds.
  EXPECT_EQ(runner->output({"/bin/sh", "-c", "head -c 100000 /dev/zero"})->size(), 64u * 1024);
}

}  // namespace
}  // namespace tw::input
