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
  std::vector<std::vector<std::string>> calls;
  Result<int> answer = 0;
};

TEST(SystemActions, RunTheSystemProgramsByAbsolutePath) {
  const std::vector<std::string> root_restart = {
      "/usr/bin/systemd-run", "--quiet", "--on-active=15", "--timer-property=AccuracySec=1s",
      "--description=Restart requested from a Tarnwick session", "/usr/bin/systemctl", "reboot",
      "--message=Restart requested from a Tarnwick session"};
  std::vector<std::string> user_restart = root_restart;
  user_restart.insert(user_restart.begin() + 1, "--user");
  const std::vector<std::string> lock = {"/usr/bin/loginctl", "lock-session"};

  for (bool as_root : {true, false}) {
    auto runner = std::make_shared<RecordingRunner>();
    auto actions = new_system_actions(runner, default_system_commands(as_root));
    ASSERT_TRUE(actions->restart());
    ASSERT_TRUE(actions->lock());
    ASSERT_EQ(runner->calls.size(), 2u);
    EXPECT_EQ(runner->calls[0], as_root ? root_restart : user_restart);
    EXPECT_EQ(runner->calls[1], lock);
  }
}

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
  EXPECT_FALSE(runner->run({"true"}));
}

}  // namespace
}  // namespace tw::input
