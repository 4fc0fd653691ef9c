/*
 * Tests the clipboard against a real X server, with xclip or a bare Xlib client as the other side.
 * Each fixture test starts its own Xvfb and opens the clipboard on that display. Text goes both
 * ways, and the change counter serves as the signal that another client has taken the selection.
 * Reads have three outcomes to tell apart: an error, success without text, and success with text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "tw/capture/testing/x_server.hpp"
#include "tw/input/clipboard.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace tw::input {
namespace {

using tw::capture::testing::XServer;

class ClipboardTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto s = XServer::start_xvfb(320, 240);
    ASSERT_TRUE(s) << s.error().text();
    server_.emplace(std::move(*s));
    clipboard_ = new_clipboard(server_->display());
  }
  // The temporary stream is closed at the end of its statement, so the content is on disk before
  // xclip is told to read it.
  std::string write_file(const std::string& name, const std::string& content) {
    auto path = (server_->dir() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Another client takes the clipboard; xclip stays in the background to serve it and takes
  // the selection after its parent returned, which the change counter shows.
  void xclip_in(const std::vector<std::string>& extra, const std::string& file) {
    // Read before xclip starts; a value taken later could already include its change, and the loop
    // below would wait for one that never comes.
    const std::uint32_t before = clipboard_->sequence_number();
    std::vector<std::string> argv = {"xclip", "-selection", "clipboard"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-i", file});
    auto rc = server_->run(argv);
    ASSERT_TRUE(rc && *rc == 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clipboard_->sequence_number() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(clipboard_->sequence_number(), before) << "xclip did not take the clipboard";
  }
  std::optional<XServer> server_;
  std::shared_ptr<ClipboardAccess> clipboard_;
};

TEST_F(ClipboardTest, OurTextIsReadByAnotherClient) {
  const std::uint32_t before = clipboard_->sequence_number();
  ASSERT_TRUE(clipboard_->set_text("héllo € 😀"));
  const std::uint32_t after = clipboard_->sequence_number();
  EXPECT_NE(after, before) << "our own write moves the counter before set_text returns";
  auto out = server_->output({"xclip", "-selection", "clipboard", "-o"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "héllo € 😀");
  auto ours = clipboard_->get_text();
  // The first test is for an error, the second for a clipboard without text; only then may the
  // text be dereferenced twice.
  ASSERT_TRUE(ours && *ours);
  EXPECT_EQ(**ours, "héllo € 😀");
  EXPECT_EQ(clipboard_->sequence_number(), after) << "reading leaves the counter alone";
}

TEST_F(ClipboardTest, TheirTextIsReadByUs) {
  auto empty = clipboard_->get_text();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value()) << "nobody owns the clipboard yet";
  xclip_in({}, write_file("in.txt", "grüße aus xclip"));  // moves the change counter
  auto text = clipboard_->get_text();
  ASSERT_TRUE(text) << text.error().text();
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(**text, "grüße aus xclip");
}

TEST_F(ClipboardTest, AnImageIsNoText) {
  // The length is the 8 bytes of the PNG signature. xclip offers them under the type given with
  // -t, so the read succeeds but finds no text.
  xclip_in({"-t", "image/png"}, write_file("in.png", std::string("\x89PNG\r\n\x1a\n", 8)));
  auto text = clipboard_->get_text();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_FALSE(text->has_value());
}

TEST_F(ClipboardTest, LargeTextTravelsInPiecesAndIsCutAtTheLimit) {
  std::string big;
  // The letters repeat every 26 characters, so a lost or swapped piece would normally shift the
  // pattern and show up. Each is one byte and also one UTF-16 unit, which is why substr can cut at
  // a limit counted in units.
  for (int i = 0; i < 600'000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(clipboard_->set_text(big));
  auto out = server_->output({"xclip", "-selection", "clipboard", "-o"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, big.substr(0, kClipboardMaxUnits));

  // A second instance (another connection) reads our answer piece by piece.
  auto other = new_clipboard(server_->display());
  auto text = other->get_text();
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, big.substr(0, kClipboardMaxUnits));
}

TEST_F(ClipboardTest, TextWithNulReadsUpToIt) {
  // The explicit length, 6 + 1 + 5 = 12, keeps the NUL and what follows it; a string built from
  // the bare literal would end at "before".
  ASSERT_TRUE(clipboard_->set_text(std::string("before\0after", 12)));
  auto other = new_clipboard(server_->display());
  auto text = other->get_text();
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, "before");
  ASSERT_TRUE(clipboard_->set_text(""));
  text = other->get_text();
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, "");
}

// A client that owns the clipboard and never answers: a read waits for it until the owner's
// time-out, while the change counter still answers at once and still counts.
TEST_F(ClipboardTest, TheCounterDoesNotWaitForAReadFromASlowOwner) {
  Display* d = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(d, nullptr);
  // The window is never mapped; a selection merely needs a window as its owner.
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const std::uint32_t start = clipboard_->sequence_number();
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  // Requests are buffered on this side. XSync sends them and waits until the server has processed
  // them.
  XSync(d, False);
  // Waits up to five seconds for the counter to leave the given value. The change is made on
  // another connection, so it may not be visible at once.
  const auto counted = [&](std::uint32_t than) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clipboard_->sequence_number() == than && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return clipboard_->sequence_number() != than;
  };
  // The first change must be counted before the read starts, or it could be mistaken later for the
  // one made during the read.
  ASSERT_TRUE(counted(start));

  // launch::async forces a thread of its own; a deferred call would not run until get() and the
  // owner would never be asked.
  auto reading = std::async(std::launch::async, [&] { return clipboard_->get_text(); });
  // The read is under way once the owner is asked for the text.
  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!asked && std::chrono::steady_clock::now() < deadline) {
    while (!asked && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      // The request is taken from the queue and deliberately left without a reply, which keeps the
      // reader waiting.
      asked = ev.type == SelectionRequest;
    }
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(asked);

  const std::uint32_t before = clipboard_->sequence_number();
  XSetSelectionOwner(d, clipboard, None, CurrentTime);  // a change while the read waits
  XSync(d, False);
  EXPECT_TRUE(counted(before));
  // A wait of zero only looks at the state: timeout means get_text is still running although the
  // counter has already moved.
  EXPECT_EQ(reading.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the counter waited for the read";
  // Blocks until get_text gives up. The result is an error here, unlike the empty success for a
  // clipboard nobody owns. The owner's connection stays open until then, so its closing cannot end
  // the wait.
  auto text = reading.get();
  EXPECT_FALSE(text) << "the owner never answered";
  XCloseDisplay(d);
}

// Creating the clipboard still yields an object; the missing display is reported by each call on
// it. The fixture tests pass their display by name and so do not depend on this variable.
TEST(Clipboard, WithoutADisplayTheClipboardCannotBeOpened) {
  ::unsetenv("DISPLAY");
  auto clipboard = new_clipboard();
  auto r = clipboard->get_text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not open the clipboard");
  EXPECT_FALSE(clipboard->set_text("x"));
}

}  // namespace
}  // namespace tw::input
