#pragma once
/// What the session flows use of the signaling connection to the service.
///
/// While connected, the engine's `signaling` slot holds a `SignalingHandle`; a flow copies it out
/// under the slot's lock (an empty slot means no connection, which the flow reports itself). Then:
///
///   - `subscribe_cp_messages(handle, session_id)` claims every message of that session id,
///     including those that arrived before anyone subscribed (up to 32, for at most 30 to 55 s).
///     Subscribe as soon as the session id is known, before anything can answer.
///   - `wait_cp_message(subscription, limit)` gives the next message the service itself sent for
///     that session, already checked against the service's keys; messages of the other device are
///     skipped. `next_cp_message` gives the next message of either sender: another device's
///     envelopes arrive unchecked, and the flow verifies them with that device's key.
///   - `build_signed_envelope` and `send_signed` send a message signed with this device's key:
///     "to" empty addresses the service, else the other device of the session.
///   - The service's signing keys (for tickets and envelopes) come from `fetch_cp_keys`
///     (cp_client.hpp); the signaling loop hands its copy to the hosting flow with each request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tw/common/async/channel.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/common/clock.hpp"
#include "tw/common/result.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/proto/envelope.hpp"

namespace tw::engine {

using proto::Envelope;

/// The sender name of the service's own envelopes.
inline constexpr std::string_view kServerSender = "server";

/// Whole seconds since 1970-01-01 UTC by the system clock, fractions dropped.
std::int64_t unix_time();

/// Routes the service's messages by session id: to the one subscription of that id, or into a
/// bounded buffer until one comes. Safe to use from any thread; its lock is held only for map work.
class CpRouter {
public:
  /// Messages kept for a session id nobody has subscribed to; later ones are dropped.
  static constexpr std::size_t kPendingLimit = 32;
  /// Buffered messages this old or older go at the receiver's next timer tick.
  static constexpr std::chrono::seconds kPendingAge{30};

  /// `clock` dates the buffers; the monotonic clock when null.
  explicit CpRouter(std::shared_ptr<const Clock> clock = nullptr);
  CpRouter(const CpRouter&) = delete;
  CpRouter& operator=(const CpRouter&) = delete;

  /// `route_cp_message`: to the subscription of the envelope's "sid", else into its buffer.
  void route(Envelope envelope);
  /// Drops every buffer created `kPendingAge` ago or earlier.
  void purge();

  struct Claim {
    std::uint64_t id = 0;
    async::Receiver<Envelope> queue;
  };
  /// Registers a new queue for `session_id` holding its buffered messages first; an earlier
  /// subscription of that id is closed.
  Claim subscribe(std::string_view session_id);
  /// Removes the subscription `id` of `session_id` and the id's buffer, unless a newer subscription
  /// has taken its place.
  void unsubscribe(std::string_view session_id, std::uint64_t id);

private:
  struct Waiter {
    std::uint64_t id = 0;
    async::Sender<Envelope> queue;
  };
  struct Pending {
    Clock::TimePoint created;
    std::vector<Envelope> messages;
  };
  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::string, Waiter, std::less<>> waiters_;
  std::map<std::string, Pending, std::less<>> pending_;
};

/// The flows' access to the live signaling connection.
struct SignalingHandle {
  /// The envelopes the connection writes, in order.
  async::Sender<Envelope> outgoing;
  std::shared_ptr<CpRouter> router;
};

/// One session id's messages. Moving keeps the claim; destroying it unsubscribes.
class CpSubscription {
public:
  CpSubscription(std::string session_id, std::shared_ptr<CpRouter> router, CpRouter::Claim claim);
  CpSubscription(CpSubscription&&) noexcept = default;
  CpSubscription& operator=(CpSubscription&&) noexcept;
  ~CpSubscription();

  const std::string& session_id() const { return session_id_; }
  async::Receiver<Envelope>& queue() { return claim_.queue; }

private:
  void release();
  std::string session_id_;
  std::shared_ptr<CpRouter> router_;
  CpRouter::Claim claim_;
};

/// Claims the messages of `session_id` (see the top of this file).
CpSubscription subscribe_cp_messages(const SignalingHandle& handle, std::string session_id);

/// The next message of the subscription from either sender. Failures: "timed out waiting for the
/// control plane" once `limit` has passed, "signaling closed" when a newer subscription of the
/// same session id has replaced this one. `time` defaults to the steady clock.
boost::asio::awaitable<Result<Envelope>> next_cp_message(CpSubscription& subscription, std::chrono::nanoseconds limit,
                                                         std::shared_ptr<async::TimeSource> time = nullptr);

/// Like `next_cp_message`, for the service's messages only: another device's messages are
/// discarded and the wait goes on with the deadline it started with.
boost::asio::awaitable<Result<Envelope>> wait_cp_message(CpSubscription& subscription, std::chrono::nanoseconds limit,
                                                         std::shared_ptr<async::TimeSource> time = nullptr);

/// Queues a finished envelope for the connection; never waits. "signaling connection closed" when
/// the connection has ended. Success means queued only: the envelope is lost if the connection
/// fails before writing it.
Result<void> send_signed(const SignalingHandle& handle, Envelope envelope);

/// A new envelope dated now (`unix_time`) with a fresh id, `body_json` (a compact JSON record, for
/// example `serialize_session_response` or `serialize_candidates`) as its body, signed with the
/// device key. Fails only when the system's random source fails.
Result<Envelope> build_signed_envelope(const crypto::SigningKey& device_key, std::string_view type,
                                       std::string_view sid, std::string_view from, std::string_view to,
                                       std::string_view body_json);

}  // namespace tw::engine
