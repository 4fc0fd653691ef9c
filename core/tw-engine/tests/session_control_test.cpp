// The live-session commands against a running viewer session over loopback QUIC. The other PC is
// written by hand: it admits the viewer and records every request it reads, so each command's
// message is seen exactly as it arrives, together with each command's answer and text.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tw/codec/decoder.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/session_control.hpp"
#include "tw/session/protocol_framing.hpp"
#include "tw/session/viewer.hpp"
#include "tw/transport/testing/quic_pair.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using session::HostMsg;
using session::ViewerMsg;

const std::string kId = "0f5e3d2c-1b4a-4968-8776-a5b4c3d2e1f0";

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto wait = t.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

/// Runs `op` on `io` to its end. The operation is made by the caller outside any coroutine, so
/// its arguments are plain copies (GCC 12 mishandles temporaries inside co_await expressions).
template <class T>
T wait(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();  // an io_context that ran out of work stays stopped until restarted
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!out && !error && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("the operation did not finish");
  return std::move(*out);
}

inline void wait(asio::io_context& io, asio::awaitable<void> op) {
  auto wrapped = [](asio::awaitable<void> o) -> asio::awaitable<bool> {
    co_await std::move(o);
    co_return true;
  };
  (void)wait(io, wrapped(std::move(op)));
}

/// A viewer session against a hand-written host that records what the viewer asks.
class LiveSession {
public:
  /// Connects and starts the viewer session; `viewer` stays null on failure.
  void start() { wait(io, starting()); }

  asio::io_context io;
  std::shared_ptr<transport::Connection> host_conn, viewer_conn;
  std::shared_ptr<session::ViewerSession> viewer;

private:
  asio::awaitable<void> starting() {
    pair_ = transport::testing::make_pair(io, host_key_, viewer_key_, viewer_key_.public_key(), host_key_.public_key());
    auto connecting = transport::testing::connect(*pair_);
    auto conns = co_await std::move(connecting);
    host_conn = conns.first;
    viewer_conn = conns.second;
    asio::co_spawn(io, serve(), asio::detached);
    auto frames = session::make_channel<session::ViewerFrame>(session::kFrameChannelSize);
    auto events = session::make_channel<session::SessionEvent>(session::kEventChannelSize);
    frames_ = std::move(frames.second);
    events_ = std::move(events.second);
    session::ViewerConfig config;
    config.ticket = "ticket";
    config.session_id = kId;
    auto starting = session::ViewerSession::start(viewer_conn, config, codec::open_h264_decoder().value(),
                                                  std::move(frames.first), std::move(events.first));
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    if (started) viewer = *started;
  }

public:

  /// Waits until the host has read `n` requests after the hello.
  std::vector<ViewerMsg> requests(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received_.size() < n && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    return received_;
  }

private:
  asio::awaitable<void> serve() {
    auto accept = host_conn->accept_bi();
    auto stream = co_await std::move(accept);
    if (!stream) co_return;
    control_ = std::move(*stream);
    auto read_hello = session::read_viewer_msg(*control_.recv);
    auto hello = co_await std::move(read_hello);
    if (!hello || !std::holds_alternative<ViewerMsg::Hello>(hello->value)) co_return;
    HostMsg::Welcome welcome;
    welcome.permissions = {true, true, true, true, false, true};
    welcome.monitors = {{0, "M0", 640, 360, true}, {1, "M1", 800, 600, false}};
    welcome.width = 640;
    welcome.height = 360;
    welcome.fps = 30;
    const HostMsg answer{welcome};
    auto write = session::write_host_msg(*control_.send, answer);
    (void)co_await std::move(write);
    for (;;) {
      auto read = session::read_viewer_msg(*control_.recv);
      auto msg = co_await std::move(read);
      if (!msg) co_return;
      received_.push_back(std::move(*msg));
    }
  }

  crypto::SigningKey host_key_ = transport::testing::key_from(1);
  crypto::SigningKey viewer_key_ = transport::testing::key_from(2);
  std::unique_ptr<transport::testing::Pair> pair_;
  transport::BiStream control_;
  std::vector<ViewerMsg> received_;
  session::Receiver<session::ViewerFrame> frames_;
  session::Receiver<session::SessionEvent> events_;
};

ViewerLookup none() { return fail("no such session"); }

std::string error_of(const Result<void>& r) { return r ? "(success)" : r.error().text(); }

std::vector<event::Chat> chats(EventLog& log) {
  std::vector<event::Chat> out;
  for (auto& e : log.drain())
    if (auto* c = std::get_if<event::Chat>(&e.value)) out.push_back(*c);
  return out;
}

TEST(SessionControl, EachCommandQueuesItsRequestForTheOtherPc) {
  LiveSession live;
  EventLog log;
  live.start();
  ASSERT_TRUE(live.viewer);
  auto& io = live.io;
  const auto& v = live.viewer;
  const std::string longest(4096, 'x');
  // Each answers as soon as its request is queued; a preset is passed on as it is.
  EXPECT_EQ(error_of(wait(io, set_quality(v, "fancy", 30))), "(success)");
  EXPECT_EQ(error_of(wait(io, set_quality(v, "speed", 60))), "(success)");
  EXPECT_EQ(error_of(wait(io, select_monitor(v, 7))), "(success)");  // the other PC checks it
  EXPECT_EQ(error_of(wait(io, restart_remote(v))), "(success)");
  EXPECT_EQ(error_of(wait(io, set_privacy(v, true))), "(success)");
  EXPECT_EQ(error_of(wait(io, set_privacy(v, false))), "(success)");
  EXPECT_EQ(error_of(wait(io, chat_send(v, std::nullopt, log, kId, "  \t word \u00A0\u3000\n", 1700000000))),
            "(success)");
  EXPECT_EQ(error_of(wait(io, chat_send(v, std::nullopt, log, kId, " " + longest + " ", 1700000001))), "(success)");
  const std::vector<ViewerMsg> want{
      {ViewerMsg::SetQuality{"fancy", 30}}, {ViewerMsg::SetQuality{"speed", 60}}, {ViewerMsg::SelectMonitor{7}},
      {ViewerMsg::Restart{}},               {ViewerMsg::SetPrivacy{true}},        {ViewerMsg::SetPrivacy{false}},
      {ViewerMsg::Chat{"word"}},            {ViewerMsg::Chat{longest}}};
  EXPECT_EQ(live.requests(8), want);
  const auto sent = chats(log);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, kId);
  EXPECT_EQ(sent[0].from, "me");
  EXPECT_EQ(sent[0].text, "word");
  EXPECT_EQ(sent[0].ts, 1700000000u);
  EXPECT_EQ(sent[1].text, longest);
  wait(io, session::viewer_leave(v));
}

TEST(SessionControl, TextsForUnknownSessionsAndRefusedChat) {
  asio::io_context io;
  EventLog log;
  EXPECT_EQ(error_of(wait(io, set_quality(none(), "balanced", 30))), "no such session");
  EXPECT_EQ(error_of(wait(io, select_monitor(none(), 0))), "no such session");
  EXPECT_EQ(error_of(wait(io, restart_remote(none()))), "no such session");
  EXPECT_EQ(error_of(wait(io, set_privacy(none(), true))), "no such session");
  EXPECT_EQ(error_of(wait(io, chat_send(none(), std::nullopt, log, "x", "hi", 1))), "no such session");
  // The text is checked before the session is looked for.
  struct Row {
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {"", "empty message"},
      {" \t\r\n\u00A0\u2003\u3000", "empty message"},
      {std::string(4097, 'y'), "that message is too long"},
      {"\u3000" + std::string(4095, 'y') + "\u00E9", "that message is too long"},  // 4097 bytes once trimmed
  };
  for (const auto& r : rows) EXPECT_EQ(error_of(wait(io, chat_send(none(), std::nullopt, log, "x", r.text, 1))), r.error);
  EXPECT_EQ(error_of(send_sas("any id")), std::string(kSasNeedsService));
  EXPECT_EQ(error_of(send_sas("")), std::string(kSasNeedsService));
  EXPECT_TRUE(log.drain().empty());
}

TEST(SessionControl, ChatTrimsUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"  a b  ", "a b"},
      {"\u2028x\u2029", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // a zero-width space is not white space
      {"\u00E9\u3000", "\u00E9"},
      {"\xFF x \xFF", "\xFF x \xFF"},  // bytes that are no characters stay
  };
  for (const auto& r : rows) EXPECT_EQ(chat_text(r.in), r.out) << r.in;
}

TEST(SessionControl, ChatInAHostedSessionGoesToItsQueue) {
  asio::io_context io;
  EventLog log;
  auto [tx, rx] = session::make_channel<std::string>(session::kUnbounded);
  EXPECT_EQ(error_of(wait(io, chat_send(none(), tx, log, "h1", " hello ", 42))), "(success)");
  auto [status, text] = rx.try_recv();
  EXPECT_EQ(status, session::RecvStatus::item);
  EXPECT_EQ(text, "hello");
  rx.close();  // the hosted session's loop has ended
  EXPECT_EQ(error_of(wait(io, chat_send(none(), tx, log, "h1", "late", 43))), "the session has ended");
  const auto sent = chats(log);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, "h1");
  EXPECT_EQ(sent[0].text, "hello");
  EXPECT_EQ(sent[0].ts, 42u);
}

TEST(SessionControl, AStoppedControlWriterAnswersSessionClosed) {
  LiveSession live;
  EventLog log;
  live.start();
  ASSERT_TRUE(live.viewer);
  auto& io = live.io;
  const auto& v = live.viewer;
  live.host_conn->close(0, "gone");
  // Requests queued before the writer noticed still succeed; then the queue is closed.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (answer != "transport: session closed" && std::chrono::steady_clock::now() < deadline) {
    answer = error_of(wait(io, set_privacy(v, true)));
    if (answer == "(success)") wait(io, pause(5ms));
  }
  EXPECT_EQ(answer, "transport: session closed");
  EXPECT_EQ(error_of(wait(io, set_quality(v, "speed", 30))), "transport: session closed");
  EXPECT_EQ(error_of(wait(io, select_monitor(v, 1))), "transport: session closed");
  EXPECT_EQ(error_of(wait(io, restart_remote(v))), "transport: session closed");
  EXPECT_EQ(error_of(wait(io, chat_send(v, std::nullopt, log, kId, "hi", 1))), "transport: session closed");
  EXPECT_TRUE(log.drain().empty());
}

TEST(SessionControl, DisconnectSaysGoodbyeClosesThenCleansUp) {
  LiveSession live;
  live.start();
  ASSERT_TRUE(live.viewer);
  std::vector<std::string> cleanups;
  bool closed_before_cleanup = false;
  std::function<asio::awaitable<void>(std::string)> cleanup = [&](std::string reason) -> asio::awaitable<void> {
    closed_before_cleanup = live.viewer_conn->close_info().has_value();
    cleanups.push_back(std::move(reason));
    co_return;
  };
  wait(live.io, disconnect(live.viewer, cleanup));
  EXPECT_EQ(live.requests(1), std::vector<ViewerMsg>{{ViewerMsg::Bye{}}});
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!live.host_conn->close_info() && std::chrono::steady_clock::now() < deadline) live.io.run_one_for(10ms);
  const auto info = live.host_conn->close_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->origin, transport::CloseInfo::Origin::peer);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "viewer left");
  EXPECT_TRUE(closed_before_cleanup);
  // An id no session has: only the clean-up runs (and finds nothing).
  wait(live.io, disconnect(none(), cleanup));
  EXPECT_EQ(cleanups, (std::vector<std::string>{"you disconnected", "you disconnected"}));
}

}  // namespace
}  // namespace tw::engine
