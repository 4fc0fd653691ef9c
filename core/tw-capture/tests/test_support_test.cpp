#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/x11support/x11_support.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tw::capture::testing {
namespace {

using namespace std::chrono_literals;

bool ended(pid_t pid) {
  // Not our child: a zombie still counts as running until its parent reaps it, so read its state.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return true;
  int read_pid = 0;
  char state = 0;
  const int n = std::fscanf(f, "%d %*s %c", &read_pid, &state);
  std::fclose(f);
  return n == 2 && state == 'Z';
}

template <class F>
bool eventually(F done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A test process killed mid-run (a timeout, a stopped run) must not leave its X server behind,
// also when a thread other than the one that started the server has ended since.
TEST(XServerProcess, TheServerEndsWhenTheTestProcessIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(report[0]);
    pid_t pid = -1;
    std::optional<XServer> server;
    std::thread([&] {
      auto x = XServer::start_xvfb(64, 64);
      if (x) {
        pid = x->pid();
        server.emplace(std::move(*x));
      }
    }).join();
    (void)!::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t server = -1;
  pollfd p{report[0], POLLIN, 0};
  if (::poll(&p, 1, 120'000) == 1) (void)!::read(report[0], &server, sizeof server);
  ::close(report[0]);
  if (server <= 0) {
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    FAIL() << "the stand-in test did not start Xvfb";
  }
  EXPECT_FALSE(ended(server));

  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return ended(server); }, 60s)) << "Xvfb outlived the test that started it";
  if (!ended(server)) ::kill(server, SIGKILL);
}

// The recorder names each key by the keysym its code has when the key arrives, also for a code
// rebound after the recorder first looked one up (as typing text rebinds spare codes).
TEST(InputRecorderKeys, AKeyCodeReboundLaterReadsItsNewKeysym) {
  auto x = XServer::start_xvfb(320, 240);
  ASSERT_TRUE(x) << x.error().text();
  auto recorder = InputRecorder::start(x->display());
  ASSERT_TRUE(recorder) << recorder.error().text();
  auto typist = tw::x11::open_display(x->display());
  ASSERT_TRUE(typist);
  Display* d = typist->get();
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  const auto code = static_cast<KeyCode>(max_kc);
  auto type = [&](KeySym ks) {
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(d, code, 2, syms, 1);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
  };
  const KeySym typed[] = {XK_eacute, XK_ssharp, XK_Greek_alpha};
  for (KeySym ks : typed) {
    type(ks);
    // Each key is read before the next rebinding, so a keymap copy taken at the first lookup
    // would be stale for the later two.
    std::optional<InputRecord> press;
    while ((press = recorder->next()) && press->kind != InputRecord::Kind::key_press) {
    }
    ASSERT_TRUE(press) << "no key press for keysym " << ks;
    EXPECT_EQ(press->keysym, ks);
  }
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(d, code, 2, none, 1);
  XSync(d, False);
}

// Keys go down and up when a test says: the server adds no repeats of a key held down, which it
// otherwise does past its usual delay when a busy machine holds the test up between the two; a
// test's own second press of a held key still goes through as a repeat.
TEST(XServerKeys, AHeldKeyRepeatsOnlyAfterTheLongestDelay) {
  auto x = XServer::start_xvfb(320, 240);
  ASSERT_TRUE(x) << x.error().text();
  auto client = tw::x11::open_display(x->display());
  ASSERT_TRUE(client);
  XKeyboardState state{};
  XGetKeyboardControl(client->get(), &state);
  EXPECT_EQ(state.global_auto_repeat, AutoRepeatModeOn);
  unsigned delay = 0, interval = 0;
  ASSERT_TRUE(XkbGetAutoRepeatRate(client->get(), XkbUseCoreKbd, &delay, &interval));
  EXPECT_EQ(delay, kLongestRepeatMs);
}

}  // namespace
}  // namespace tw::capture::testing
