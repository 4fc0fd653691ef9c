// Whole sessions between two processes: the session harness as host, capturing a real X server
// with the real encoder and injecting into it, and as viewer, decoding with the real decoder;
// over QUIC on loopback, through the stand-in relay, through random loss in a network namespace
// and through added delay.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "harness_process.hpp"
#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/impair/udp_proxy.hpp"
#include "tw/relay/relay.hpp"

namespace tw::e2e {
namespace {

namespace asio = boost::asio;
using capture::testing::XServer;

// The tests run this one program as both ends of a session, told apart by its first argument,
// "host" or "viewer". They write commands to its standard input and check the lines it prints. A
// wait consumes every line up to the one it answers, so waits on one child must follow the order
// in which that child prints.
const std::string kHarness = TW_HARNESS_PATH;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array; the
    // path takes its own copy before the array goes away.
    char tmpl[] = "/tmp/tw-e2e-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

bool have_root() { return ::geteuid() == 0; }

/// An X server, a data folder both sides share, and the ports of both sides.
struct Scene {
  XServer x;
  TempDir dir;
  // Both ports are chosen before either side runs, because each command line names the other
  // side's address. They stay the same for the whole scene, so successive hosts and viewers bind
  // the same ports again.
  std::uint16_t host_port = free_udp_port();
  std::uint16_t viewer_port = free_udp_port();
  // Put in front of the harness path by `argv`, so that host and viewer run inside another
  // command; empty means the harness is run directly. The X server and the test's own windows are
  // not affected.
  std::vector<std::string> prefix;  // e.g. "ip netns exec NAME"

  explicit Scene(XServer server) : x(std::move(server)) {}

  std::vector<std::string> argv(std::vector<std::string> args) const {
    std::vector<std::string> out = prefix;
    out.push_back(kHarness);
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  std::string host_address() const { return "127.0.0.1:" + std::to_string(host_port); }
  std::string viewer_address() const { return "127.0.0.1:" + std::to_string(viewer_port); }

  /// A host serving successive sessions; returns once it listens.
  std::unique_ptr<Child> host(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                              std::optional<std::string> peer = std::nullopt) {
    // The peer is the viewer's own address unless a test puts something between the two sides;
    // then it is the address from which the viewer's packets reach the host.
    std::vector<std::string> args = {"host",         "--data",    (dir.path / "data").string(),
                                     "--display",    x.display(), "--listen",
                                     host_address(), "--peer",    peer.value_or(viewer_address())};
    args.insert(args.end(), extra.begin(), extra.end());
    // This only starts the process. Callers wait for its "ready" line before they start a viewer.
    auto child = std::make_unique<Child>(argv(args), env);
    return child;
  }
  // The mirror of `host`: it binds the viewer's port and calls the host's, or `peer` when a proxy
  // stands in front of the host. `env` is added in the child only, so the test's own environment
  // stays as it was.
  std::unique_ptr<Child> viewer(std::vector<std::string> extra = {}, std::optional<std::string> peer = std::nullopt,
                                std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"viewer",         "--data", (dir.path / "data").string(), "--bind",
                                     viewer_address(), "--peer", peer.value_or(host_address())};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv(args), env);
  }
  /// A viewer that gives `password` as the harness takes it, from the environment.
  std::unique_ptr<Child> viewer_with_password(const std::string& password) {
    return viewer({}, std::nullopt, {"TW_HARNESS_PASSWORD=" + password});
  }
};

// The default size is the one the tests expect in "started 800x600". A server that does not start
// gives an empty result, which callers must check before they use the scene.
std::optional<Scene> xvfb_scene(std::uint32_t w = 800, std::uint32_t h = 600) {
  auto x = XServer::start_xvfb(w, h);
  if (!x) return std::nullopt;
  return Scene(std::move(*x));
}

/// The viewer's first answer: "started ..." or "failed ...".
std::string admission(Child& viewer) {
  // Waiting for either word lets a refusal end the wait at once instead of running into the
  // time-out. When neither comes, the answer begins with "(nothing)", so a comparison fails and
  // its message shows what the viewer did print.
  auto line = viewer.wait_for([](const std::string& l) { return l.starts_with("started") || l.starts_with("failed"); });
  return line.value_or("(nothing)\n" + viewer.transcript());
}

/// Frame lines "frame SEQ WxH key=K rgb=RRGGBB" of a viewer run with --frames.
struct FrameLine {
  std::uint64_t seq = 0;
  std::string size;
  bool key = false;
  std::string rgb;
};
// For "frame 7 640x480 key=1 rgb=3060a0" this gives seq 7, size "640x480", key true and rgb
// "3060a0". Lines of another kind give nothing, so it can be used as a filter; a frame line must
// carry all four fields, since cutting off "rgb=" throws when the last one is missing.
std::optional<FrameLine> parse_frame(const std::string& line) {
  if (!line.starts_with("frame ")) return std::nullopt;
  std::istringstream in(line.substr(6));
  FrameLine f;
  std::string key, rgb;
  in >> f.seq >> f.size >> key >> rgb;
  f.key = key == "key=1";
  f.rgb = rgb.substr(4);
  return f;
}

// Compares channel by channel with a tolerance of 24, since the colour has been through a lossy
// encoder. Against 0x2080C0, "2a7cb8" is near (off by 10, 4 and 8), while "2080a0" is not: its
// blue is off by 32. The length check keeps an empty string from reaching stoul, which would
// throw.
bool rgb_near(const std::string& hex, std::uint32_t want) {
  if (hex.size() != 6) return false;
  const auto v = std::stoul(hex, nullptr, 16);
  for (int shift : {0, 8, 16}) {
    // Both sides become int before the subtraction; as unsigned values a negative difference would
    // wrap to a huge one.
    if (std::abs(int((v >> shift) & 0xFF) - int((want >> shift) & 0xFF)) > 24) return false;
  }
  return true;
}

TEST(SessionEndToEnd, OneTimeAndPermanentPasswordsRightWrongAndLockedOut) {
  auto scene = xvfb_scene();
  ASSERT_TRUE(scene);
  {
    auto host = scene->host({"--one-time"});
    auto code_line = host->wait_prefix("one-time password ");
    ASSERT_TRUE(code_line) << host->transcript();
    const std::string code = code_line->substr(std::string("one-time password ").size());
    EXPECT_EQ(code.size(), 8u);
    ASSERT_TRUE(host->wait_prefix("ready"));

    auto ok = scene->viewer_with_password(code);
    EXPECT_TRUE(admission(*ok).starts_with("started 800x600 fps=30 monitors=1"));
    ok->send("leave");
    EXPECT_EQ(ok->wait_exit(60s), 0);
    EXPECT_TRUE(host->wait_prefix("session ended viewer left")) << host->transcript();

    auto none = scene->viewer();
    // A missing password has its own message and is not counted as a failed attempt. If it were,
    // the sixth wrong password below would already meet the lock instead of "wrong password".
    EXPECT_EQ(admission(*none), "failed rejected: this device requires a password");
    EXPECT_TRUE(host->wait_prefix("session failed")) << host->transcript();

    // Six counted failures lock the host out; the right password is then refused too.
    for (int i = 0; i < 6; ++i) {
      // The host announces "ready" anew before each session it serves. Waiting here keeps the next
      // viewer from calling while the host is still finishing with the last one.
      ASSERT_TRUE(host->wait_prefix("ready"));
      auto wrong = scene->viewer_with_password("WRONG123");
      EXPECT_EQ(admission(*wrong), "failed rejected: wrong password");
      wrong.reset();  // its connection closes; the host's wait for the finish ends
      ASSERT_TRUE(host->wait_prefix("session failed")) << host->transcript();
    }
    ASSERT_TRUE(host->wait_prefix("ready"));
    auto locked = scene->viewer_with_password(code);
    EXPECT_TRUE(admission(*locked).starts_with("failed rejected: too many attempts; locked for "))
        << locked->transcript();
  }
  {
    // The host's permanent password from a file; the viewers' from a file and from the environment.
    const auto right_file = scene->dir.path / "right.txt";
    // The unnamed stream is closed at the end of this statement, so the password is on disk before
    // the host opens the file.
    std::ofstream(right_file) << "correct horse battery staple\n";
    // The first host was ended and reaped when its block closed, which frees the port that this
    // one binds.
    auto host = scene->host({"--password-file", right_file.string()});
    ASSERT_TRUE(host->wait_prefix("ready"));
    auto right = scene->viewer({"--password-file", right_file.string()});
    EXPECT_TRUE(admission(*right).starts_with("started"));
    right->send("leave");
    EXPECT_EQ(right->wait_exit(60s), 0);
    ASSERT_TRUE(host->wait_prefix("ready"));
    // One letter away from the right password: "stable" for "staple".
    auto wrong = scene->viewer_with_password("correct horse battery stable");
    EXPECT_EQ(admission(*wrong), "failed rejected: wrong password");
  }
  // A password on the command line, where every user of the machine can read it, is refused.
  for (const char* side : {"host", "viewer"}) {
    // Started without `Scene::argv`, and with no address or display: the process is expected to
    // end on its options, before there is any session.
    Child refused({kHarness, side, "--data", (scene->dir.path / "data").string(), "--password", "secret"});
    EXPECT_EQ(refused.wait_exit(60s), 64) << side;
  }
}

// Unless asked for the real programs, the harness host only writes down what a restart or a
// lock would run. (Should that ever break, the restart still stops at the login manager's
// question: the host is given a system bus that does not exist.)
TEST(SessionEndToEnd, SystemActionsAreOnlyWrittenDownUnlessAskedFor) {
  auto scene = xvfb_scene();
  ASSERT_TRUE(scene);
  auto host = scene->host({"--lock-on-end"}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  ASSERT_TRUE(host->wait_prefix("ready"));
  auto viewer = scene->viewer();
  ASSERT_TRUE(admission(*viewer).starts_with("started")) << viewer->transcript();
  viewer->send("restart");
  // A refusal is accepted as an answer too, so that it fails the comparison below at once with its
  // own text.
  auto answer = viewer->wait_for([](const std::string& l) { return l == "restarting" || l.starts_with("denied"); });
  EXPECT_EQ(answer.value_or("(nothing)"), "restarting") << viewer->transcript();
  auto restart = host->wait_prefix("system ");
  ASSERT_TRUE(restart) << host->transcript();
  EXPECT_TRUE(restart->starts_with("system /usr/bin/systemd-run ")) << *restart;
  // The blanks on both sides make sure that "reboot" is an argument of its own and not part of a
  // longer word.
  EXPECT_NE(restart->find(" reboot "), std::string::npos) << *restart;
  viewer->send("leave");
  EXPECT_EQ(viewer->wait_exit(60s), 0);
  // The wait above consumed the restart's line, so this one finds the next "system " line, which
  // `--lock-on-end` produces only once the viewer has left.
  EXPECT_EQ(host->wait_prefix("system ").value_or("(nothing)"), "system /usr/bin/loginctl lock-session");
}

TEST(SessionEndToEnd, InputClipboardAndChatBothWays) {
  auto scene = xvfb_scene();
  ASSERT_TRUE(scene);
  auto recorder = capture::testing::InputRecorder::start(scene->x.display());
  ASSERT_TRUE(recorder);
  auto host = scene->host();
  ASSERT_TRUE(host->wait_prefix("ready"));
  auto viewer = scene->viewer();
  // The whole line is compared, so this also pins the permissions a host grants by default and the
  // order in which they are listed.
  ASSERT_EQ(admission(*viewer), "started 800x600 fps=30 monitors=1 perms=screen,input,clipboard,files,audio,restart");

  // A key by its scan code (30, the A key) reaches the X client as its key code (evdev + 8).
  viewer->send("key 30 0 down");
  viewer->send("key 30 0 up");
  auto press = recorder->next();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->kind, capture::testing::InputRecord::Kind::key_press);
  EXPECT_EQ(press->code, 38u);
  auto release = recorder->next();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->kind, capture::testing::InputRecord::Kind::key_release);
  // Positions run from 0 to 65535 across the shown monitor, whatever its size: 65535 lands on
  // column 799 of 800, and 0 on the first row. The move is checked through the button press, whose
  // record carries the pointer's position.
  viewer->send("move 65535 0");
  viewer->send("button 2 down");
  viewer->send("button 2 up");
  auto click = recorder->next();
  ASSERT_TRUE(click);
  EXPECT_EQ(click->kind, capture::testing::InputRecord::Kind::button_press);
  EXPECT_EQ(click->code, 2u);
  EXPECT_EQ(click->x_root, 799) << "the right edge of the shown monitor";
  EXPECT_EQ(click->y_root, 0);
  viewer->send("text hé");
  auto typed = recorder->drain();
  EXPECT_GE(typed.size(), 4u) << "two characters pressed and released";

  // Clipboard: the viewer's text lands on the host's clipboard; another program's text comes back.
  viewer->send("clipboard from the viewer");
  std::string pasted;
  // The command returns before the host has set its clipboard, so the clipboard is polled, up to
  // 100 times with 50 ms between looks. A failed xclip, as when nothing owns the selection yet,
  // counts as an empty text and is tried again.
  for (int i = 0; i < 100 && pasted != "from the viewer"; ++i) {
    pasted = scene->x.output({"xclip", "-selection", "clipboard", "-o"}).value_or("");
    if (pasted != "from the viewer") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pasted, "from the viewer");
  ASSERT_EQ(scene->x.run({"sh", "-c", "printf 'from the host' | xclip -selection clipboard -i"}), 0);
  // This takes the first clipboard line the viewer prints. If the host sent the viewer's own text
  // back, that line would come first and fail the comparison below.
  auto clip = viewer->wait_prefix("clipboard ");
  ASSERT_TRUE(clip) << viewer->transcript();
  EXPECT_EQ(*clip, "clipboard from the host");

  // File transfer on the session's further streams.
  const auto file = scene->dir.path / "hello.txt";
  std::ofstream(file) << "hello";
  viewer->send("stat " + file.string());
  // The number after the path is the file's size in bytes, 5 for "hello".
  EXPECT_EQ(viewer->wait_prefix("file").value_or(""), "file " + file.string() + " 5");

  viewer->send("chat hi there");
  auto heard = host->wait_prefix("chat ");
  ASSERT_TRUE(heard) << host->transcript();
  EXPECT_EQ(*heard, "chat hi there");
  host->send("chat hello back");
  auto answer = viewer->wait_prefix("chat ");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "chat hello back");

  viewer->send("leave");
  EXPECT_EQ(viewer->wait_exit(60s), 0);
  EXPECT_TRUE(host->wait_prefix("session ended viewer left")) << host->transcript();
}

TEST(SessionEndToEnd, RefusedPermissionsAreDenied) {
  auto scene = xvfb_scene();
  ASSERT_TRUE(scene);
  {
    auto host = scene->host({"--deny", "input,clipboard,restart,files,audio"});
    ASSERT_TRUE(host->wait_prefix("ready"));
    auto viewer = scene->viewer();
    ASSERT_EQ(admission(*viewer), "started 800x600 fps=30 monitors=1 perms=screen");
    viewer->send("stat /etc/hostname");
    // One refused request gives two lines, the error and then "denied files". They have to be
    // awaited in that order, since waiting for the second first would consume the error.
    EXPECT_EQ(viewer->wait_prefix("files-error ").value_or(""),
              "files-error file access was not granted for this session");
    EXPECT_EQ(viewer->wait_prefix("denied ").value_or(""), "denied files");
    viewer->send("key 30 0 down");
    EXPECT_EQ(viewer->wait_prefix("denied ").value_or(""), "denied input");
    viewer->send("clipboard nope");
    EXPECT_EQ(viewer->wait_prefix("denied ").value_or(""), "denied clipboard");
    viewer->send("restart");
    EXPECT_EQ(viewer->wait_prefix("denied ").value_or(""), "denied restart");
    viewer->send("privacy on");
    EXPECT_EQ(viewer->wait_prefix("denied ").value_or(""), "denied privacy") << "privacy mode needs input";
    viewer->send("record " + (scene->dir.path / "refused.h264").string());
    // Recording is not among the permissions denied above: a host refuses it unless it was started
    // with `--allow-recording`.
    EXPECT_EQ(viewer->wait_prefix("denied ").value_or(""), "denied recording");
    viewer->send("leave");
    EXPECT_EQ(viewer->wait_exit(60s), 0);
  }
  {
    auto host = scene->host({"--mode", "view"});
    ASSERT_TRUE(host->wait_prefix("ready"));
    auto viewer = scene->viewer();
    // Viewing only takes away input and restart; the clipboard, files and audio stay granted.
    EXPECT_EQ(admission(*viewer), "started 800x600 fps=30 monitors=1 perms=screen,clipboard,files,audio");
    viewer->send("leave");
    EXPECT_EQ(viewer->wait_exit(60s), 0);
  }
}

TEST(SessionEndToEnd, PrivacyRestartQualityAndRecording) {
  auto scene = xvfb_scene();
  ASSERT_TRUE(scene);
  // The window covers the whole screen in one colour, so a single pixel is enough to tell the
  // desktop from a blanked screen, both on the server and in the viewer's frames.
  auto window = capture::testing::PatternWindow::show_solid(scene->x.display(), 0, 0, 800, 600, 0x2080C0);
  ASSERT_TRUE(window);
  const auto log = scene->dir.path / "system.log";
  const auto recording = scene->dir.path / "session.h264";
  // With `--system-log` the restart and the lock go to a file as command lines, which the end of
  // this test reads. The "[host] " lines with the bit rate are awaited with TW_SESSION_TIMING set.
  auto host = scene->host({"--system-log", log.string(), "--allow-recording", "--lock-on-end", "--animate"},
                          {"TW_SESSION_TIMING=1"});
  ASSERT_TRUE(host->wait_prefix("ready"));
  auto viewer = scene->viewer({"--frames"});
  ASSERT_TRUE(admission(*viewer).starts_with("started"));

  // Quality: the speed preset caps the bit rate at 4 Mbit/s from the next tick on.
  viewer->send("quality speed 60");
  auto capped = host->wait_for([](const std::string& l) {
    const auto at = l.find(" bitrate=");
    // The search result is tested before the number is read, because adding 9, the length of "
    // bitrate=", to npos would wrap to a small offset. Lines that still report 5040000 are passed
    // over; the first at or below 4000000 ends the wait.
    return l.starts_with("[host] ") && at != std::string::npos && std::stoul(l.substr(at + 9)) <= 4'000'000;
  });
  EXPECT_TRUE(capped) << "starting at 5040000 (balanced)";

  // Privacy: the host's own screen goes black while the viewer still sees the desktop.
  viewer->send("privacy on");
  auto privacy = viewer->wait_for([](const std::string& l) { return l == "privacy on" || l.starts_with("denied"); });
  ASSERT_TRUE(privacy) << viewer->transcript();
  if (*privacy == "privacy on") {
    auto local = capture::testing::read_root(scene->x.display(), 400, 300, 1, 1);
    // A pixel that could not be read stops the test here, before its value is used.
    ASSERT_TRUE(local);
    // The mask keeps the three colour bytes; the top byte of the pixel is no part of the colour.
    EXPECT_EQ((*local)[0] & 0xFFFFFF, 0u) << "the local screen is blank";
    viewer->send("keyframe");
    // Everything up to "privacy on" has been consumed, so the colour must come from a frame
    // printed after the local screen was blanked.
    auto seen = viewer->wait_for([](const std::string& l) {
      auto f = parse_frame(l);
      return f && rgb_near(f->rgb, 0x2080C0);
    });
    EXPECT_TRUE(seen) << "the viewer still sees the window";
    viewer->send("privacy off");
    EXPECT_TRUE(viewer->wait_prefix("privacy off"));
  } else {
    ADD_FAILURE() << "privacy mode unavailable on Xvfb: " << *privacy;
  }

  // Restart goes to the system's runner (here a log of command lines).
  viewer->send("restart");
  EXPECT_TRUE(viewer->wait_prefix("restarting"));

  // Recording: the host is told, the tap writes every unit from a keyframe on.
  viewer->send("record " + recording.string());
  EXPECT_TRUE(host->wait_prefix("recording on"));
  int frames = 0;
  viewer->wait_for([&](const std::string& l) { return l.starts_with("frame ") && ++frames >= 15; });
  viewer->send("stop-record");
  // The file is probed only after this line, which follows the order to stop, so ffprobe does not
  // read a recording that is still growing.
  auto recorded = viewer->wait_prefix("recorded ");
  ASSERT_TRUE(recorded) << viewer->transcript();
  EXPECT_TRUE(host->wait_prefix("recording off"));
  // A raw H.264 stream carries no frame count, so `-count_frames` has ffprobe decode it and count.
  // The answer reads like "h264,800,600,15", and the number after the last comma is the count.
  auto probe = scene->x.output({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", recording.string()});
  ASSERT_TRUE(probe) << "ffprobe could not read the recording";
  EXPECT_TRUE(probe->starts_with("h264,800,600,")) << *probe;
  EXPECT_GT(std::stoi(probe->substr(probe->rfind(',') + 1)), 0);

  viewer->send("leave");
  EXPECT_EQ(viewer->wait_exit(60s), 0);
  EXPECT_TRUE(host->wait_prefix("session ended viewer left"));
  // The log is read only now because the lock is written when the session ends; earlier it would
  // hold the restart alone.
  std::ifstream in(log);
  std::string restart_line, lock_line;
  std::getline(in, restart_line);
  std::getline(in, lock_line);
  EXPECT_TRUE(restart_line.starts_with("/usr/bin/systemd-run ")) << restart_line;
  EXPECT_NE(restart_line.find("reboot"), std::string::npos);
  EXPECT_EQ(lock_line, "/usr/bin/loginctl lock-session") << "the workstation locks when the session ends";
}

TEST(SessionEndToEnd, MonitorChangeOnAServerWithTwoMonitors) {
  if (!have_root()) GTEST_SKIP() << "Xorg with the dummy driver needs root";
  // The monitors lie side by side: LEFT covers columns 0 to 799 and RIGHT columns 800 to 1439,
  // which together make the 1440 of the screen.
  auto x = XServer::start_xorg(1440, 600, {{"LEFT", 0, 0, 800, 600}, {"RIGHT", 800, 0, 640, 480}});
  if (!x) GTEST_SKIP() << "no Xorg dummy server: " << x.error().text();
  Scene scene(std::move(*x));
  // A window over the whole screen records input; above it, one in the middle of the right monitor.
  auto recorder = capture::testing::InputRecorder::start(scene.x.display());
  ASSERT_TRUE(recorder);
  // This leaves a margin of 100 pixels on every side of RIGHT. The monitor's middle shows this
  // colour, while the click at its top left corner, outside this window, still reaches the
  // recorder's window below.
  auto right = capture::testing::PatternWindow::show_solid(scene.x.display(), 900, 100, 440, 280, 0xC04010);
  ASSERT_TRUE(right);
  auto host = scene.host();
  ASSERT_TRUE(host->wait_prefix("ready"));
  auto viewer = scene.viewer({"--frames"});
  const auto started = admission(*viewer);
  ASSERT_TRUE(started.starts_with("started 800x600 fps=30 monitors=2")) << started;
  viewer->send("monitor 1");
  EXPECT_EQ(viewer->wait_prefix("monitor ").value_or(""), "monitor 1 640 480");
  // Frames of the first monitor may still be on their way after the switch, so they are skipped by
  // their size.
  auto frame = viewer->wait_for([](const std::string& l) {
    auto f = parse_frame(l);
    return f && f->size == "640x480";
  });
  ASSERT_TRUE(frame) << viewer->transcript();
  auto f = parse_frame(*frame);
  EXPECT_TRUE(f->key) << "the first frame of the new monitor is a keyframe";
  EXPECT_TRUE(rgb_near(f->rgb, 0xC04010)) << f->rgb;
  // The pointer now maps over the shown monitor.
  viewer->send("move 0 0");
  viewer->send("button 0 down");
  viewer->send("button 0 up");
  auto click = recorder->next();
  ASSERT_TRUE(click);
  // The same "0 0" would be column 0 on LEFT; here RIGHT's offset of 800 is added.
  EXPECT_EQ(click->x_root, 800);
  EXPECT_EQ(click->y_root, 0);
  viewer->send("leave");
  EXPECT_EQ(viewer->wait_exit(60s), 0);
}

TEST(SessionEndToEnd, EitherSideEndsCleanly) {
  auto scene = xvfb_scene();
  ASSERT_TRUE(scene);
  auto host = scene->host();
  ASSERT_TRUE(host->wait_prefix("ready"));
  {
    auto viewer = scene->viewer();
    ASSERT_TRUE(admission(*viewer).starts_with("started"));
    viewer->send("leave");
    EXPECT_EQ(viewer->wait_exit(60s), 0);
    EXPECT_EQ(host->wait_prefix("session ended").value_or(""), "session ended viewer left");
  }
  // The same host process goes on: a viewer that leaves ends the session, not the host.
  ASSERT_TRUE(host->wait_prefix("ready"));
  {
    auto viewer = scene->viewer();
    ASSERT_TRUE(admission(*viewer).starts_with("started"));
    host->send("end");  // as the engine ends a hosted session
    auto ended = viewer->wait_prefix("ended ");
    ASSERT_TRUE(ended) << viewer->transcript();
    auto closed = viewer->wait_prefix("closed ");
    ASSERT_TRUE(closed) << viewer->transcript();
    EXPECT_EQ(*closed, "closed code=0 reason=session ended");
    // No "leave" was sent, so the viewer has to end by itself, and with success, once the host
    // closes the session.
    EXPECT_EQ(viewer->wait_exit(60s), 0);
    auto outcome = host->wait_prefix("session ended ");
    ASSERT_TRUE(outcome);
  }
}

/// An io_context on a thread of its own, for servers the test runs in-process.
struct Background {
  // The order of the members matters: the context and its guard must exist before the thread runs,
  // and the guard keeps `run` from returning while there is no work yet. Servers that use the
  // executor are declared after this object, so they are destroyed before it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Background() {
    guard.reset();
    // Stopping makes `run` return even when a server still has operations pending; the join then
    // has an end, and without it the thread's destructor would terminate the program.
    io.stop();
    thread.join();
  }
};

TEST(SessionEndToEnd, ThroughTheStandInRelay) {
  auto scene = xvfb_scene();
  ASSERT_TRUE(scene);
  Background bg;
  auto relay = relay::RelayServer::start(bg.io.get_executor(), relay::RelayConfig{});
  ASSERT_TRUE(relay);
  const auto ep = (*relay)->udp_endpoint();
  const std::string relay_address = ep.address().to_string() + ":" + std::to_string(ep.port());
  // Both sides are on loopback and know each other's address, so without `--no-direct` they could
  // connect past the relay.
  auto host = scene->host({"--relay", relay_address, "--no-direct", "--animate"});
  ASSERT_TRUE(host->wait_prefix("ready"));
  auto viewer = scene->viewer({"--relay", relay_address, "--no-direct", "--stats", "--frames"});
  ASSERT_TRUE(admission(*viewer).starts_with("started"));
  auto stats = viewer->wait_prefix("stats ");
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->starts_with("stats path=relay-udp")) << *stats;
  int frames = 0;
  EXPECT_TRUE(viewer->wait_for([&](const std::string& l) { return l.starts_with("frame ") && ++frames >= 5; }));
  EXPECT_GT((*relay)->counters().forwarded, 0u);
  viewer->send("leave");
  EXPECT_EQ(viewer->wait_exit(60s), 0);
  (*relay)->stop();
}

/// Reads `frames` pictures of a viewer run with --frames and --check-solid: the picture is never
/// corrupted, and after every gap in the frame numbers decoding resumes at a keyframe. `at_frame`
/// runs once when `event_at` pictures have come. Returns the number of gaps.
int expect_clean_video(Child& viewer, int frames, int event_at = -1, const std::function<void()>& at_frame = {}) {
  // Zero stands for no frame yet, so the first frame never counts as a gap. After frame 41, frame
  // 42 is no gap; frame 44 is one gap, however many numbers are missing, and has to be a keyframe.
  std::uint64_t last = 0;
  int seen = 0;
  int gaps = 0;
  auto done = viewer.wait_for(
      [&](const std::string& l) {
        EXPECT_FALSE(l.starts_with("corrupt ")) << l;
        auto f = parse_frame(l);
        if (!f) return false;
        if (last != 0 && f->seq > last + 1) {
          ++gaps;
          EXPECT_TRUE(f->key) << "frame " << f->seq << " follows a gap after " << last;
        }
        last = f->seq;
        // `seen` is at least 1 here, so the default of -1 never matches. The callback runs inside
        // the wait, on this thread: no line is read meanwhile, and its time counts towards the 60
        // seconds.
        if (++seen == event_at && at_frame) at_frame();
        return seen >= frames;
      },
      60s);
  EXPECT_TRUE(done) << "only " << seen << " frames";
  return gaps;
}

TEST(SessionEndToEndNetwork, RandomLossInANetworkNamespace) {
  if (!have_root()) GTEST_SKIP() << "network namespaces need root";
  // The process id keeps the names of test runs at the same time apart.
  const std::string ns = "twse" + std::to_string(::getpid());
  auto sh = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()); };
  const std::string nft = "ip netns exec " + ns + " nft ";
  // The random number runs from 0 to 99 and those below 5 are dropped, 5 packets in 100. Host and
  // viewer both send through this chain, so the loss applies in both directions. The shell needs
  // the quotes, or it would take "<" as a redirection.
  const std::string lossy = nft + "add rule inet imp out meta l4proto udp numgen random mod 100 '<' 5 drop";
  ASSERT_EQ(sh("ip netns add " + ns), 0);
  // Declared right after the namespace exists, so that a failed assertion further down still
  // removes it, and before the scene's processes, which are therefore ended first.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] { sh("ip netns del " + ns); }};
  // The loopback interface of a new namespace starts out down, and both sides talk over it.
  ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
  ASSERT_EQ(sh("ip netns exec " + ns + " nft add table inet imp"), 0);
  ASSERT_EQ(sh("ip netns exec " + ns + " nft add chain inet imp out '{ type filter hook output priority 0; }'"), 0);
  ASSERT_EQ(sh(lossy), 0);

  auto scene = xvfb_scene(640, 480);
  ASSERT_TRUE(scene);
  scene->prefix = {"ip", "netns", "exec", ns};
  auto window = capture::testing::PatternWindow::show_solid(scene->x.display(), 0, 200, 640, 280, 0x3060A0);
  ASSERT_TRUE(window);
  auto host = scene->host({"--animate", "--max-fps", "30"}, {"TW_SESSION_TIMING=1"});
  ASSERT_TRUE(host->wait_prefix("ready"));
  // The colour to check is the window's, 0x3060A0 above; the two must be changed together.
  auto viewer = scene->viewer({"--frames", "--check-solid", "3060a0"});
  ASSERT_TRUE(admission(*viewer).starts_with("started")) << viewer->transcript();
  // Midway the network goes away for a second: frames pile up behind the eight in flight and
  // are dropped, and the viewer must resume cleanly at the keyframe that follows.
  const int gaps = expect_clean_video(*viewer, 120, 30, [&] {
    // Rules are flushed before each change, so that the total drop replaces the 5 percent rule and
    // is gone again when that rule is put back.
    sh(nft + "flush chain inet imp out");
    sh(nft + "add rule inet imp out meta l4proto udp drop");
    std::this_thread::sleep_for(1s);
    sh(nft + "flush chain inet imp out");
    sh(lossy);
  });
  EXPECT_GE(gaps, 1) << "the outage left frames unsent";
  // The host's output has not been read since "ready", so this looks through the whole run for a
  // report whose count of lost packets is not zero.
  auto lost = host->wait_for(
      [](const std::string& l) { return l.starts_with("[host] ") && l.find(" lost+0 ") == std::string::npos; });
  EXPECT_TRUE(lost) << "the transport saw packets lost";
  viewer->send("leave");
  EXPECT_EQ(viewer->wait_exit(60s), 0);
}

TEST(SessionEndToEndNetwork, AddedDelayThroughTheImpairmentProxy) {
  auto scene = xvfb_scene(640, 480);
  ASSERT_TRUE(scene);
  auto window = capture::testing::PatternWindow::show_solid(scene->x.display(), 0, 200, 640, 280, 0x3060A0);
  ASSERT_TRUE(window);
  Background bg;
  impair::ProxyOptions o;
  // Port 0 lets the system choose; the address in use is asked of the proxy once it has started.
  o.listen = {asio::ip::make_address("127.0.0.1"), 0};
  o.target = {asio::ip::make_address("127.0.0.1"), scene->host_port};
  // 50 ms in each direction adds about 100 ms to the round trip. The loss below applies only
  // towards the viewer, the direction in which the video travels.
  o.to_target.delay = o.to_client.delay = 50ms;
  o.to_target.jitter = o.to_client.jitter = 5ms;
  o.to_client.loss = 0.05;
  auto proxy = impair::UdpProxy::start(bg.io.get_executor(), o);
  ASSERT_TRUE(proxy);
  auto address = [](const asio::ip::udp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
  };
  // The proxy has a different address on each side. The host gets the one from which forwarded
  // packets reach it, and the viewer the one on which the proxy listens.
  auto host = scene->host({"--animate"}, {}, address((*proxy)->target_side_address()));
  ASSERT_TRUE(host->wait_prefix("ready"));
  auto viewer = scene->viewer({"--frames", "--stats", "--check-solid", "3060a0"}, address((*proxy)->listen_address()));
  ASSERT_TRUE(admission(*viewer).starts_with("started")) << viewer->transcript();
  (void)expect_clean_video(*viewer, 60);
  auto stats = viewer->wait_prefix("stats ");
  ASSERT_TRUE(stats);
  const auto at = stats->find(" rtt=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(stats->substr(at + 5).find("ms") != std::string::npos) << *stats;
  viewer->send("leave");
  EXPECT_EQ(viewer->wait_exit(60s), 0);
  (*proxy)->stop();
}

}  // namespace
}  // namespace tw::e2e
