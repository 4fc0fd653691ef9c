// The program itself: `tarnwick` started on a private Xvfb with its own data folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tw/capture/testing/x_server.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Program : public ::testing::Test {
protected:
  void SetUp() override {
    auto server = capture::testing::XServer::start_xvfb(1280, 800);
    ASSERT_TRUE(server) << server.error().text();
    x_.emplace(std::move(*server));
    dir_ = x_->dir() / "program";
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    x_.reset();
  }

  void start(std::vector<std::string> args = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DISPLAY", x_->display().c_str(), 1);
      ::setenv("TW_DATA_DIR", (dir_ / "data").c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("XDG_RUNTIME_DIR");
      std::vector<char*> argv{const_cast<char*>(TW_TARNWICK)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TW_TARNWICK, argv.data());
      ::_exit(127);
    }
  }

  // The exit status once the program has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The main window's id once it is mapped.
  std::string window_id() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto out = x_->output({"xdotool", "search", "--onlyvisible", "--name", "^Tarnwick$"});
      if (out && !out->empty()) return out->substr(0, out->find('\n'));
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  std::optional<capture::testing::XServer> x_;
  fs::path dir_;
  pid_t pid_ = -1;
};

// Without a notification area there is no way back to a hidden window: the start shows it even
// with "--minimized", and its close button ends the program with 0.
TEST_F(Program, StartsShowsItsPageAndClosesWithZero) {
  start({"--minimized"});
  const std::string id = window_id();
  ASSERT_FALSE(id.empty()) << "no window appeared";
  auto geometry = x_->output({"xdotool", "getwindowgeometry", id});
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find("Geometry: 1180x760"), std::string::npos) << *geometry;
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "secure"));

  EXPECT_NE(geometry->find("Position: 50,20"), std::string::npos) << *geometry;  // centred

  // The page's close button (top right); pressed again until the page has loaded and answers.
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(x_->run({"xdotool", "mousemove", std::to_string(50 + 1157), "38", "click", "1"}), 0);
    status = wait_exit(500ms);
  }
  ASSERT_TRUE(status) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "crash.log")) << read(dir_ / "data" / "crash.log");
}

// A corrupt settings file stops the start: one crash-log entry says why, and the file stays as it
// was (no silent reset that would lose the settings).
TEST_F(Program, ACorruptSettingsFileStopsTheStartAndStaysAsItWas) {
  const fs::path config = dir_ / "data" / "config.json";
  fs::create_directories(config.parent_path());
  const std::string corrupt = R"({"device_name": 5})";
  std::ofstream(config) << corrupt;
  start();
  const auto status = wait_exit(60s);
  ASSERT_TRUE(status) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 101);
  EXPECT_EQ(read(config), corrupt);
  const std::string log = read(dir_ / "data" / "crash.log");
  const std::string head = "] Failed to setup app: " + config.string() +
                           " is corrupt: invalid type: integer `5`, expected a string at line 1 column 17\n";
  EXPECT_TRUE(log.starts_with("[")) << log;
  EXPECT_NE(log.find(head), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n\n")) << log;
  EXPECT_EQ(log.find("\n\n"), log.size() - 2) << "one entry";
}

}  // namespace
}  // namespace tw::shell
