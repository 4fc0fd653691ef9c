// Routing of the service's messages by session id, and the flows' waits, sends and signatures,
// on virtual time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "control_plane/cp_signaling.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/common/testing/run_until_done.hpp"
#include "tw/engine/session_records.hpp"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using io::testing::run_until_done;

// Sets only the three fields the tests vary. The type is the same for every message, so tests tell
// messages apart by id, while sid and from steer routing and waiting.
Envelope message(std::string sid, std::string from, std::string id) {
  Envelope e;
  e.sid = std::move(sid);
  e.from = std::move(from);
  e.id = std::move(id);
  e.type = "srv.session_ready";
  return e;
}

// Takes what is queued now, oldest first, without waiting. Any status but an item ends the loop,
// so an empty queue and a closed one both just return the ids so far.
std::vector<std::string> drain(CpSubscription& s) {
  std::vector<std::string> ids;
  for (;;) {
    auto [status, item] = s.queue().try_recv();
    if (status != async::RecvStatus::item) return ids;
    ids.push_back(item->id);
  }
}

class RouterTest : public ::testing::Test {
protected:
  // Members are built in this order: the router needs the clock, and the handle needs the channel
  // and the router. Sharing the clock lets a test age the router's buffers by advancing it.
  std::shared_ptr<async::VirtualTime> time = std::make_shared<async::VirtualTime>();
  std::shared_ptr<CpRouter> router = std::make_shared<CpRouter>(time);
  std::pair<async::Sender<Envelope>, async::Receiver<Envelope>> outgoing =
      async::make_channel<Envelope>(async::kUnbounded);
  SignalingHandle handle{outgoing.first, router};
  boost::asio::io_context io;
};

TEST_F(RouterTest, MessagesBeforeASubscriptionWaitUpToALimitAndAnAge) {
  for (int i = 0; i < 33; ++i) router->route(message("s1", "server", std::to_string(i)));
  auto s1 = subscribe_cp_messages(handle, "s1");
  const auto got = drain(s1);
  ASSERT_EQ(got.size(), 32u) << "the 33rd is dropped";
  // Ids 0 to 31 survive in order and 32 is missing, so a full buffer turns away the newest message
  // rather than pushing out the oldest.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i], std::to_string(i));

  // Once subscribed, nothing is held back or limited.
  for (int i = 0; i < 40; ++i) router->route(message("s1", "server", "x"));
  EXPECT_EQ(drain(s1).size(), 40u);

  // A buffer is dated by its first message and goes at the first purge 30 s after it.
  router->route(message("s2", "server", "old"));
  time->advance(20s);
  router->route(message("s2", "server", "newer"));
  router->purge();
  time->advance(10s);
  // At this purge "old" is 30 s old and "newer" only 10 s, yet both go: the age belongs to the
  // whole buffer, and exactly 30 s is enough.
  router->purge();
  auto s2 = subscribe_cp_messages(handle, "s2");
  EXPECT_TRUE(drain(s2).empty());

  // Session ids are compared as exact text.
  router->route(message("S3", "server", "upper"));
  auto s3 = subscribe_cp_messages(handle, "s3");
  EXPECT_TRUE(drain(s3).empty());
}

TEST_F(RouterTest, AWaitSkipsOtherDevicesAndKeepsItsDeadline) {
  auto sub = subscribe_cp_messages(handle, "s1");
  // The captures live in this lambda object, not in the coroutine, so it has a name and outlives
  // the wait.
  auto waiting = [&]() -> boost::asio::awaitable<Result<Envelope>> {
    co_return co_await wait_cp_message(sub, 10s, time);
  };
  std::optional<Result<Envelope>> out;
  boost::asio::co_spawn(io, waiting(), [&](std::exception_ptr, Result<Envelope> r) { out = std::move(r); });
  // Runs the coroutine up to its wait, so that the 10 s deadline is set before the clock moves.
  io.poll();
  time->advance(6s);
  router->route(message("s1", "device-b", "peer"));
  io.poll();
  EXPECT_FALSE(out.has_value());
  // 6 s + 3.999 s is 1 ms short of the deadline. Had the peer's message restarted the wait, it
  // would end at 16 s instead of 10 s.
  time->advance(3999ms);
  io.poll();
  EXPECT_FALSE(out.has_value()) << "still within the first 10 s";
  time->advance(1ms);
  io.poll();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().text(), "timed out waiting for the control plane");

  // The service's own message ends the wait; a peer's message is there for next_cp_message.
  router->route(message("s1", "device-b", "peer"));
  router->route(message("s1", "server", "ready"));
  auto ready = run_until_done(io, wait_cp_message(sub, 1s, time));
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->id, "ready");
  // The wait above has already consumed "peer" while skipping it; otherwise the next call would
  // return that id, not "candidates".
  router->route(message("s1", "device-b", "candidates"));
  auto candidates = run_until_done(io, next_cp_message(sub, 1s, time));
  ASSERT_TRUE(candidates.has_value());
  EXPECT_EQ(candidates->id, "candidates");
}

TEST_F(RouterTest, ANewerSubscriptionClosesTheOlderAndKeepsItsMessages) {
  // Optional, so that the older subscription can be destroyed midway through the test.
  auto first = std::make_optional(subscribe_cp_messages(handle, "s1"));
  std::optional<Result<Envelope>> out;
  boost::asio::co_spawn(io, wait_cp_message(*first, 10s, time),
                        [&](std::exception_ptr, Result<Envelope> r) { out = std::move(r); });
  io.poll();
  auto second = subscribe_cp_messages(handle, "s1");
  io.poll();
  // The clock has not moved, so it is the second subscription that ended this wait, not its 10 s
  // limit.
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().text(), "signaling closed");

  // Dropping the older one leaves the newer one subscribed.
  first.reset();
  // If dropping the older one had removed whatever is subscribed to "s1", this message would be
  // buffered and the drain would come back empty.
  router->route(message("s1", "server", "after"));
  EXPECT_EQ(drain(second), std::vector<std::string>{"after"});

  // Dropping the newer one unsubscribes: messages wait in a buffer again.
  { auto gone = std::move(second); }
  router->route(message("s1", "server", "buffered"));
  auto third = subscribe_cp_messages(handle, "s1");
  EXPECT_EQ(drain(third), std::vector<std::string>{"buffered"});
}

TEST_F(RouterTest, SignedSendsQueueUntilTheConnectionHasGone) {
  const auto key = *crypto::SigningKey::generate();
  Candidates body{{"192.0.2.1:4000", "[2001:db8::1]:4000"}};
  auto envelope = build_signed_envelope(key, "peer.candidates", "s1", "dev-a", "dev-b", serialize_candidates(body));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->v, 1);
  EXPECT_EQ(envelope->id.size(), 32u);
  // The two clock readings can fall on either side of a second's boundary, hence the tolerance of
  // 1.
  EXPECT_LE(std::abs(envelope->ts - unix_time()), 1);
  EXPECT_TRUE(proto::verify_envelope(*envelope, key.public_key(), unix_time()));
  auto decoded = envelope->decode_body<Candidates>();
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, body);

  // The test holds the channel's receiving end in place of a connection, so a successful send
  // means only that the envelope was queued.
  ASSERT_TRUE(send_signed(handle, *envelope).has_value());
  auto [status, queued] = outgoing.second.try_recv();
  ASSERT_EQ(status, async::RecvStatus::item);
  EXPECT_EQ(*queued, *envelope);

  outgoing.second.close();
  const auto closed = send_signed(handle, *envelope);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "signaling connection closed");
}

}  // namespace
}  // namespace tw::engine
