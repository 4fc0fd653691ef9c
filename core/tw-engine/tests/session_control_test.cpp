// The live-session commands against a running viewer session over loopback QUIC. The other PC is
// written by hand: it admits the viewer and records every request it reads, so each command's
// message is seen exactly as it arrives, together with each command's answer and text.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <vector>

#include "events/event_log.hpp"
#include "session_control/session_control.hpp"
#include "tw/codec/decoder.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/engine/events.hpp"
#include "tw/session/protocol/framing.hpp"
#include "tw/session/testing/raw_host.hpp"
#include "tw/session/viewer.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using session::HostMsg;
using session::ViewerMsg;

const std::string kId = "0f5e3d2c-1b4a-4968-8776-a5b4c3d2e1f0";

// Waits on a timer of the calling coroutine's own executor, so the thread stays free for the
// session's other work in the meantime.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

/// Runs `op` on a fresh I/O context to its end.
template <class T>
T wait(asio::awaitable<T> op) {
  // The calling thread drives the context itself: run() returns once the coroutine has ended, so
  // get() has its result ready and rethrows whatever `op` threw.
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return done.get();
}

using LiveSession = session::testing::RawHostSession;

// A lookup that found nothing. The commands take the lookup's result and not a viewer, so a test
// can hand them this failure without any session.
ViewerLookup none() { return fail("no such session"); }

std::string error_of(const Result<void>& r) { return r ? "(success)" : r.error().text(); }

// The log's chat events in order; events of other kinds are passed over, so they do not disturb a
// test that counts messages.
std::vector<event::Chat> chats(EventLog& log) {
  std::vector<event::Chat> out;
  for (auto& e : log.drain())
    if (auto* c = std::get_if<event::Chat>(&e.value)) out.push_back(*c);
  return out;
}

TEST(SessionControl, EachCommandQueuesItsRequestForTheOtherPc) {
  LiveSession live(kId);
  EventLog log;
  ASSERT_TRUE(live.start());
  const auto& v = live.viewer;
  // 4096 bytes is the longest text accepted. Below it is sent with a space on either side, 4098
  // bytes in all, which passes only because the length is measured after trimming.
  const std::string longest(4096, 'x');
  // Each answers as soon as its request is queued; a preset is passed on as it is.
  EXPECT_EQ(error_of(live.run(set_quality(v, "fancy", 30))), "(success)");
  EXPECT_EQ(error_of(live.run(set_quality(v, "speed", 60))), "(success)");
  EXPECT_EQ(error_of(live.run(select_monitor(v, 7))), "(success)");  // the other PC checks it
  EXPECT_EQ(error_of(live.run(restart_remote(v))), "(success)");
  EXPECT_EQ(error_of(live.run(set_privacy(v, true))), "(success)");
  EXPECT_EQ(error_of(live.run(set_privacy(v, false))), "(success)");
  EXPECT_EQ(error_of(live.run(chat_send(v, std::nullopt, log, kId, "  \t word \u00A0\u3000\n", 1700000000))),
            "(success)");
  EXPECT_EQ(error_of(live.run(chat_send(v, std::nullopt, log, kId, " " + longest + " ", 1700000001))), "(success)");
  const std::vector<ViewerMsg> want{{ViewerMsg::SetQuality{"fancy", 30}},
                                    {ViewerMsg::SetQuality{"speed", 60}},
                                    {ViewerMsg::SelectMonitor{7}},
                                    {ViewerMsg::Restart{}},
                                    {ViewerMsg::SetPrivacy{true}},
                                    {ViewerMsg::SetPrivacy{false}},
                                    {ViewerMsg::Chat{"word"}},
                                    {ViewerMsg::Chat{longest}}};
  // Compared as a whole list, so the order of arrival counts too: it must be the order in which
  // the commands were run.
  EXPECT_EQ(live.requests(8), want);
  // A sent message is also logged on this side, as coming from "me", with the trimmed text and the
  // time the caller gave.
  const auto sent = chats(log);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, kId);
  EXPECT_EQ(sent[0].from, "me");
  EXPECT_EQ(sent[0].text, "word");
  EXPECT_EQ(sent[0].ts, 1700000000u);
  EXPECT_EQ(sent[1].text, longest);
  live.run(session::viewer_leave(v));
}

TEST(SessionControl, TextsForUnknownSessionsAndRefusedChat) {
  EventLog log;
  EXPECT_EQ(error_of(wait(set_quality(none(), "balanced", 30))), "no such session");
  EXPECT_EQ(error_of(wait(select_monitor(none(), 0))), "no such session");
  EXPECT_EQ(error_of(wait(restart_remote(none()))), "no such session");
  EXPECT_EQ(error_of(wait(set_privacy(none(), true))), "no such session");
  // "hi" passes the text checks, so the failed lookup is what gets reported.
  EXPECT_EQ(error_of(wait(chat_send(none(), std::nullopt, log, "x", "hi", 1))), "no such session");
  // The text is checked before the session is looked for.
  struct Row {
    std::string text;
    std::string error;
  };
  // The last row is 4096 characters after trimming, but U+00E9 takes two bytes: 4095 + 2 = 4097.
  // The limit therefore counts bytes, not characters.
  const Row rows[] = {
      {"", "empty message"},
      {" \t\r\n\u00A0\u2003\u3000", "empty message"},
      {std::string(4097, 'y'), "that message is too long"},
      {"\u3000" + std::string(4095, 'y') + "\u00E9", "that message is too long"},  // 4097 bytes once trimmed
  };
  for (const auto& r : rows) EXPECT_EQ(error_of(wait(chat_send(none(), std::nullopt, log, "x", r.text, 1))), r.error);
  // The answer is the same for a made-up id and for an empty one: it does not depend on the id.
  EXPECT_EQ(error_of(send_sas("any id")), std::string(kSasNeedsService));
  EXPECT_EQ(error_of(send_sas("")), std::string(kSasNeedsService));
  // No refused message may leave a chat event, or the user would see a text that was not sent.
  EXPECT_TRUE(log.drain().empty());
}

TEST(SessionControl, ChatTrimsUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string in, out;
  };
  // Trimming works on the two ends only and stops at the first thing that is not white space. That
  // keeps the space inside "a b", and those next to the 0xFF bytes as well.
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
  EventLog log;
  auto [tx, rx] = async::make_channel<std::string>(async::kUnbounded);
  // With a queue given, the failed viewer lookup does not matter: the text goes to the hosted
  // session's channel, trimmed as for a viewer.
  EXPECT_EQ(error_of(wait(chat_send(none(), tx, log, "h1", " hello ", 42))), "(success)");
  // try_recv does not wait, so the text must already be in the queue when the command answers.
  auto [status, text] = rx.try_recv();
  EXPECT_EQ(status, async::RecvStatus::item);
  EXPECT_EQ(text, "hello");
  rx.close();  // the hosted session's loop has ended
  EXPECT_EQ(error_of(wait(chat_send(none(), tx, log, "h1", "late", 43))), "the session has ended");
  const auto sent = chats(log);
  // Only "hello" is logged. "late" met a closed queue, so the event has to depend on the send
  // having worked.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, "h1");
  EXPECT_EQ(sent[0].text, "hello");
  EXPECT_EQ(sent[0].ts, 42u);
}

TEST(SessionControl, AStoppedControlWriterAnswersSessionClosed) {
  LiveSession live(kId);
  EventLog log;
  ASSERT_TRUE(live.start());
  const auto& v = live.viewer;
  live.host_conn->close(0, "gone");
  // Requests queued before the writer noticed still succeed; then the queue is closed.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // How soon the writer notices the closed connection is not fixed, so the command is repeated
  // until its answer changes. An answer that is neither success nor the expected text is retried
  // without a pause until the deadline, and the check after the loop then shows it.
  while (answer != "transport: session closed" && std::chrono::steady_clock::now() < deadline) {
    answer = error_of(live.run(set_privacy(v, true)));
    if (answer == "(success)") live.run(pause(5ms));
  }
  EXPECT_EQ(answer, "transport: session closed");
  // Once one command has met the closed queue, the others must give the same text, since they
  // share that queue.
  EXPECT_EQ(error_of(live.run(set_quality(v, "speed", 30))), "transport: session closed");
  EXPECT_EQ(error_of(live.run(select_monitor(v, 1))), "transport: session closed");
  EXPECT_EQ(error_of(live.run(restart_remote(v))), "transport: session closed");
  EXPECT_EQ(error_of(live.run(chat_send(v, std::nullopt, log, kId, "hi", 1))), "transport: session closed");
  EXPECT_TRUE(log.drain().empty());
}

TEST(SessionControl, DisconnectSaysGoodbyeClosesThenCleansUp) {
  LiveSession live(kId);
  ASSERT_TRUE(live.start());
  std::vector<std::string> cleanups;
  bool closed_before_cleanup = false;
  // Kept in a named variable because a coroutine lambda reads its captures through the closure
  // object, which has to outlive the coroutine's run.
  std::function<asio::awaitable<void>(std::string)> cleanup = [&](std::string reason) -> asio::awaitable<void> {
    // Sampled while the clean-up runs, since afterwards the order of closing and cleaning up could
    // no longer be told.
    closed_before_cleanup = live.viewer_conn->close_info().has_value();
    cleanups.push_back(std::move(reason));
    co_return;
  };
  live.run(disconnect(live.viewer, cleanup));
  EXPECT_EQ(live.requests(1), std::vector<ViewerMsg>{{ViewerMsg::Bye{}}});
  // The close has to cross the connection before this side sees it, so it is polled for at most
  // five seconds.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!live.host_conn->close_info() && std::chrono::steady_clock::now() < deadline) live.run(pause(5ms));
  const auto info = live.host_conn->close_info();
  ASSERT_TRUE(info.has_value());
  // Seen from the host, the viewer is the peer: it closed the connection on purpose, with an
  // application code and not a transport error.
  EXPECT_EQ(info->origin, transport::CloseInfo::Origin::peer);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "viewer left");
  EXPECT_TRUE(closed_before_cleanup);
  // An id no session has: only the clean-up runs (and finds nothing).
  live.run(disconnect(none(), cleanup));
  EXPECT_EQ(cleanups, (std::vector<std::string>{"you disconnected", "you disconnected"}));
}

}  // namespace
}  // namespace tw::engine
