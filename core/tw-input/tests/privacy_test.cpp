#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tw/capture/capturer.hpp"
#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/input/input_injector.hpp"
#include "tw/input/privacy.hpp"

namespace tw::input {
namespace {

using namespace std::chrono_literals;
using tw::capture::testing::InputRecorder;
using tw::capture::testing::PatternWindow;
using tw::capture::testing::XServer;

constexpr std::uint32_t kW = 640, kH = 480;

class PrivacyTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto s = XServer::start_xvfb(kW, kH);
    ASSERT_TRUE(s) << s.error().text();
    server_.emplace(std::move(*s));
    mode_ = new_privacy_mode(server_->display());
  }

  bool device_enabled(const std::string& name) {
    auto out = server_->output({"xinput", "list-props", name});
    EXPECT_TRUE(out) << name;
    auto at = out->find("Device Enabled (");
    EXPECT_NE(at, std::string::npos);
    auto colon = out->find(":", at);
    return out->substr(colon + 1, 3).find('1') != std::string::npos;
  }

  // What a plain client reading the root window sees: the screen.
  bool screen_is_black() {
    auto pixels = tw::capture::testing::read_root(server_->display(), 0, 0, kW, kH);
    EXPECT_TRUE(pixels);
    return std::all_of(pixels->begin(), pixels->end(), [](std::uint32_t p) { return p == 0xFF000000u; });
  }

  bool screen_shows_pattern() {
    auto pixels = tw::capture::testing::read_root(server_->display(), 0, 0, kW, kH);
    EXPECT_TRUE(pixels);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        if ((*pixels)[y * kW + x] != tw::capture::testing::pattern_pixel(int(x), int(y))) return false;
      }
    }
    return true;
  }

  bool local_input_blocked() { return !device_enabled("Xvfb mouse") && !device_enabled("Xvfb keyboard"); }
  bool local_input_open() { return device_enabled("Xvfb mouse") && device_enabled("Xvfb keyboard"); }

  // Waits (up to 10 s) until `name` is enabled.
  bool comes_back(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!device_enabled(name) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return device_enabled(name);
  }

  // A host process of its own, killed at the latest when the test ends.
  struct Host {
    pid_t pid = -1;
    ~Host() {
      if (pid > 0) kill_and_reap(pid);
    }
  };

  // Starts a host process and returns once privacy mode is on in it.
  pid_t host_with_privacy_on() {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      auto mode = new_privacy_mode(server_->display());
      auto guard = mode->start();
      const char ok = guard ? 1 : 0;
      [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1) << "privacy mode did not start in the host process";
    ::close(ready[0]);
    return pid;
  }

  static void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // The processes whose parent is `pid`.
  static std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
      const pid_t candidate = static_cast<pid_t>(std::atoi(e->d_name));
      if (candidate <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(candidate) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == pid) out.push_back(candidate);
    }
    if (proc) ::closedir(proc);
    return out;
  }

  std::optional<XServer> server_;
  std::shared_ptr<PrivacyMode> mode_;
};

TEST_F(PrivacyTest, BlanksTheScreenButNotTheCaptureAndBlocksOnlyLocalInput) {
  auto recorder = InputRecorder::start(server_->display());  // has the focus, under the pattern
  ASSERT_TRUE(recorder);
  auto pattern = PatternWindow::show(server_->display(), 0, 0, kW, kH);
  ASSERT_TRUE(pattern);
  auto injector = new_input_injector(server_->display());
  auto capturer = tw::capture::open_screen_capturer({server_->display()});
  ASSERT_TRUE(capturer) << capturer.error().text();
  ASSERT_TRUE((*capturer)->grab(1s));
  ASSERT_TRUE(screen_shows_pattern());
  ASSERT_TRUE(local_input_open());

  auto guard = mode_->start();
  ASSERT_TRUE(guard) << guard.error().text();
  EXPECT_TRUE(mode_->active());
  EXPECT_TRUE(screen_is_black());
  EXPECT_TRUE(local_input_blocked());

  // The viewer still sees the desktop: the capturer composes the hidden windows.
  auto frame = (*capturer)->grab(1s);
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_TRUE(frame->has_value());
  bool exact = true;
  for (std::uint32_t y = 0; y < kH && exact; ++y) {
    for (std::uint32_t x = 0; x < kW && exact; ++x) {
      exact = tw::capture::testing::bgra_at((*frame)->pixels(), kW, int(x), int(y)) ==
              tw::capture::testing::pattern_pixel(int(x), int(y));
    }
  }
  EXPECT_TRUE(exact) << "the captured picture is the desktop, not the black screen";

  // And its input still arrives, through the black overlay.
  ASSERT_TRUE(injector->move_pointer({}, 1000, 1000));
  ASSERT_TRUE(injector->key(0x1E, false, true));
  ASSERT_TRUE(injector->key(0x1E, false, false));
  auto press = recorder->next();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->kind, tw::capture::testing::InputRecord::Kind::key_press);

  guard->reset();
  EXPECT_FALSE(mode_->active());
  EXPECT_TRUE(screen_shows_pattern());
  EXPECT_TRUE(local_input_open());
  auto after = (*capturer)->grab(1s);
  ASSERT_TRUE(after && after->has_value()) << "leaving privacy mode gives a fresh picture";
}

TEST_F(PrivacyTest, TwoHoldersEndItOnlyTogether) {
  auto pattern = PatternWindow::show(server_->display(), 0, 0, kW, kH);
  ASSERT_TRUE(pattern);
  auto control = new_privacy_control(mode_);
  ASSERT_TRUE(control->set_privacy(true));
  auto guard = mode_->start();  // the session's own guard
  ASSERT_TRUE(guard);
  ASSERT_TRUE(local_input_blocked());

  ASSERT_TRUE(control->set_privacy(false));
  EXPECT_TRUE(mode_->active());
  EXPECT_TRUE(local_input_blocked()) << "one holder must not unblock input for the other";
  EXPECT_TRUE(screen_is_black());

  guard->reset();
  EXPECT_FALSE(mode_->active());
  EXPECT_TRUE(local_input_open());
  EXPECT_TRUE(screen_shows_pattern());

  // And it can start again afterwards.
  ASSERT_TRUE(control->set_privacy(true));
  EXPECT_TRUE(local_input_blocked());
  ASSERT_TRUE(control->set_privacy(false));
  EXPECT_TRUE(local_input_open());
}

TEST_F(PrivacyTest, AnotherCompositingManagerMakesItUnsupported) {
  auto cm = tw::capture::testing::spawn_client(server_->display(), {"xcompmgr"});
  ASSERT_TRUE(cm) << cm.error().text();
  // Wait until the compositing manager has claimed the screen.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!tw::capture::testing::selection_has_owner(server_->display(), "_NET_WM_CM_S0") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto r = mode_->start();
  tw::capture::testing::stop_process(*cm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not supported on this platform");
  EXPECT_FALSE(mode_->active());
  EXPECT_TRUE(local_input_open());
}

// A host killed while privacy mode is on cannot switch it off: its watchdog gives the local
// keyboard and mouse back.
TEST_F(PrivacyTest, AKilledHostsDevicesComeBack) {
  Host host{host_with_privacy_on()};
  ASSERT_TRUE(local_input_blocked());
  kill_and_reap(std::exchange(host.pid, -1));
  EXPECT_TRUE(comes_back("Xvfb mouse"));
  EXPECT_TRUE(comes_back("Xvfb keyboard"));
}

// When the watchdog died too, the next start gives back what the killed run disabled, and only
// that: a device the user had disabled stays so, and a live privacy mode is left alone.
TEST_F(PrivacyTest, TheNextStartGivesBackWhatAKilledRunLeftDisabled) {
  ASSERT_TRUE(server_->run({"xinput", "disable", "Xvfb keyboard"}).value_or(1) == 0);
  Host host{host_with_privacy_on()};
  ASSERT_FALSE(device_enabled("Xvfb mouse"));
  new_privacy_mode(server_->display());  // another start while that privacy mode lives
  EXPECT_FALSE(device_enabled("Xvfb mouse")) << "a live privacy mode keeps its devices";
  const auto watchdogs = children_of(host.pid);
  ASSERT_EQ(watchdogs.size(), 1u);
  ::kill(watchdogs[0], SIGKILL);  // not our child: the host reaps it, or init once the host is gone
  kill_and_reap(std::exchange(host.pid, -1));
  std::this_thread::sleep_for(200ms);  // nothing is left to give them back: they stay off
  ASSERT_FALSE(device_enabled("Xvfb mouse"));

  new_privacy_mode(server_->display());
  EXPECT_TRUE(device_enabled("Xvfb mouse"));
  EXPECT_FALSE(device_enabled("Xvfb keyboard")) << "the user's own choice";
}

// A capturer grabbing while privacy mode switches on never delivers the bare root window, which
// is black from then on: it sees the desktop up to the switch and the composed desktop after it.
TEST_F(PrivacyTest, NoBlackPictureAsItSwitchesOn) {
  auto pattern = PatternWindow::show(server_->display(), 0, 0, kW, kH);
  ASSERT_TRUE(pattern);
  auto capturer = tw::capture::open_screen_capturer({server_->display()});
  ASSERT_TRUE(capturer) << capturer.error().text();
  const auto is_pattern = [](const tw::capture::CapturedFrame& f) {
    for (auto [x, y] : {std::pair{kW / 2, kH / 2}, std::pair{10u, 10u}, std::pair{kW - 10, kH - 10}}) {
      if (tw::capture::testing::bgra_at(f.pixels(), kW, int(x), int(y)) !=
          tw::capture::testing::pattern_pixel(int(x), int(y))) {
        return false;
      }
    }
    return true;
  };
  int pictures = 0, wrong = 0;
  for (int i = 0; i < 20; ++i) {
    // The desktop as it is with privacy mode off (once the screen has settled after the last switch).
    bool settled = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!settled && std::chrono::steady_clock::now() < deadline) {
      auto f = (*capturer)->grab(100ms);
      settled = f && f->has_value() && is_pattern(**f);
    }
    ASSERT_TRUE(settled);
    std::atomic<bool> stop{false};
    std::thread capture([&] {
      while (!stop) {
        auto frame = (*capturer)->grab(20ms);
        if (!frame || !frame->has_value()) continue;
        ++pictures;
        if (!is_pattern(**frame)) ++wrong;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * i));  // switch at varying points
    auto guard = mode_->start();
    std::this_thread::sleep_for(40ms);
    stop = true;
    capture.join();
    ASSERT_TRUE(guard) << guard.error().text();
    guard->reset();
  }
  EXPECT_EQ(wrong, 0) << "of " << pictures << " pictures";
}

TEST(Privacy, WithoutADisplayItIsUnsupported) {
  ::unsetenv("DISPLAY");
  auto mode = new_privacy_mode();
  auto r = mode->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not supported on this platform");
}

}  // namespace
}  // namespace tw::input
