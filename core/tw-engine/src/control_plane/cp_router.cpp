/*
 * Delivers signed envelopes between the signaling connection and the flows, matched by session id.
 * An arriving envelope goes through route into its subscriber's queue, or into a dated buffer that
 * a later subscribe empties into the new queue. Both maps share one mutex, and queue ends being
 * dropped are declared before the lock so that they die after it is released. CpSubscription ties
 * a claim to its lifetime, and the wait functions read its queue against a fixed deadline.
 * Outgoing envelopes are built, signed and then queued on the handle's sender.
 */
#include <utility>

#include "control_plane/cp_signaling.hpp"
#include "tw/common/async/timeout.hpp"
#include "tw/common/encoding.hpp"

namespace tw::engine {

namespace asio = boost::asio;

std::int64_t unix_time() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

CpRouter::CpRouter(std::shared_ptr<const Clock> clock) : clock_(clock ? std::move(clock) : SteadyClock::shared()) {}

void CpRouter::route(Envelope envelope) {
  // A closed queue's sending end is destroyed after the lock is released.
  async::Sender<Envelope> gone;
  std::lock_guard lock(mutex_);
  if (auto waiter = waiters_.find(envelope.sid); waiter != waiters_.end()) {
    // Sends a copy, because a refused envelope is still needed below: the dead waiter is removed
    // and the message is buffered for the next subscriber.
    if (waiter->second.queue.try_send(envelope) == async::TrySend::sent) return;
    gone = std::move(waiter->second.queue);
    waiters_.erase(waiter);
  }
  auto [entry, made] = pending_.try_emplace(envelope.sid);
  // Only the first message dates the buffer. One that arrives 29 s later does not renew it and
  // goes with the rest at 30 s.
  if (made) entry->second.created = clock_->now();
  // A full buffer keeps its oldest messages: with 32 held, the 33rd is dropped.
  if (entry->second.messages.size() >= kPendingLimit) return;
  entry->second.messages.push_back(std::move(envelope));
}

void CpRouter::purge() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.created >= kPendingAge; });
}

CpRouter::Claim CpRouter::subscribe(std::string_view session_id) {
  auto [sender, receiver] = async::make_channel<Envelope>(async::kUnbounded);
  async::Sender<Envelope> replaced;
  std::lock_guard lock(mutex_);
  if (auto entry = pending_.find(session_id); entry != pending_.end()) {
    // The buffered messages enter the queue before it is registered, under the same lock, so route
    // cannot slip a newer message in ahead of them.
    for (auto& message : entry->second.messages) sender.try_send(std::move(message));
    pending_.erase(entry);
  }
  // Ids start at 1 and are not reused, so unsubscribe can tell a replaced claim from the current
  // one even when both name the same session.
  const std::uint64_t id = ++next_id_;
  auto [waiter, made] = waiters_.try_emplace(std::string(session_id));
  replaced = std::exchange(waiter->second.queue, std::move(sender));
  waiter->second.id = id;
  return Claim{id, std::move(receiver)};
}

void CpRouter::unsubscribe(std::string_view session_id, std::uint64_t id) {
  async::Sender<Envelope> gone;
  std::lock_guard lock(mutex_);
  auto waiter = waiters_.find(session_id);
  // A newer subscription of the same id keeps its queue (and owns the id's messages now).
  if (waiter != waiters_.end() && waiter->second.id != id) return;
  if (waiter != waiters_.end()) {
    gone = std::move(waiter->second.queue);
    waiters_.erase(waiter);
  }
  // Also runs when no waiter is left, since route may have removed a closed one and begun
  // buffering again.
  if (auto entry = pending_.find(session_id); entry != pending_.end()) pending_.erase(entry);
}

CpSubscription::CpSubscription(std::string session_id, std::shared_ptr<CpRouter> router, CpRouter::Claim claim)
    : session_id_(std::move(session_id)), router_(std::move(router)), claim_(std::move(claim)) {}

CpSubscription& CpSubscription::operator=(CpSubscription&& other) noexcept {
  if (this != &other) {
    // Gives up the claim held so far while session_id_ and claim_ still describe it; the moves
    // below overwrite both.
    release();
    session_id_ = std::move(other.session_id_);
    router_ = std::move(other.router_);
    claim_ = std::move(other.claim_);
  }
  return *this;
}

CpSubscription::~CpSubscription() { release(); }

void CpSubscription::release() {
  // Emptying router_ makes a second release do nothing. A moved-from subscription has a null
  // router_ as well, so its destructor leaves the moved claim registered.
  if (auto router = std::exchange(router_, nullptr)) router->unsubscribe(session_id_, claim_.id);
}

CpSubscription subscribe_cp_messages(const SignalingHandle& handle, std::string session_id) {
  auto claim = handle.router->subscribe(session_id);
  return CpSubscription(std::move(session_id), handle.router, std::move(claim));
}

namespace {

constexpr std::string_view kTimedOut = "timed out waiting for the control plane";
constexpr std::string_view kClosed = "signaling closed";

/// The next message before `deadline` on `time`.
asio::awaitable<Result<Envelope>> next_before(CpSubscription& subscription, async::TimeSource& time,
                                              Clock::TimePoint deadline) {
  const auto left = deadline - time.now();
  // Checked before the queue is touched, so a spent deadline fails even if a message is already
  // waiting.
  if (left <= Clock::TimePoint::duration::zero()) co_return fail(std::string(kTimedOut));
  auto recv = subscription.queue().recv();
  auto got = co_await async::with_timeout(time, std::move(recv), left);
  // The outer result is empty when time ran out, the inner one when the queue was closed.
  if (!got) co_return fail(std::string(kTimedOut));
  if (!*got) co_return fail(std::string(kClosed));
  co_return std::move(**got);
}

}  // namespace

asio::awaitable<Result<Envelope>> next_cp_message(CpSubscription& subscription, std::chrono::nanoseconds limit,
                                                  std::shared_ptr<async::TimeSource> time) {
  if (!time) time = async::TimeSource::steady();
  const auto deadline = time->now() + limit;
  co_return co_await next_before(subscription, *time, deadline);
}

asio::awaitable<Result<Envelope>> wait_cp_message(CpSubscription& subscription, std::chrono::nanoseconds limit,
                                                  std::shared_ptr<async::TimeSource> time) {
  if (!time) time = async::TimeSource::steady();
  // Fixed once, so skipped messages do not extend the wait: with a 10 s limit and another device's
  // message at 4 s, 6 s remain for the next round.
  const auto deadline = time->now() + limit;
  for (;;) {
    auto message = co_await next_before(subscription, *time, deadline);
    if (!message || message->from == kServerSender) co_return message;
  }
}

Result<void> send_signed(const SignalingHandle& handle, Envelope envelope) {
  auto outgoing = handle.outgoing;
  if (outgoing.try_send(std::move(envelope)) != async::TrySend::sent) return fail("signaling connection closed");
  return {};
}

Result<Envelope> build_signed_envelope(const crypto::SigningKey& device_key, std::string_view type,
                                       std::string_view sid, std::string_view from, std::string_view to,
                                       std::string_view body_json) {
  auto envelope = proto::new_envelope(type, sid, from, to, unix_time(), common::as_bytes(body_json));
  if (!envelope) return fail(envelope.error());
  // Signing comes last, over the completed envelope; a signed field changed afterwards would no
  // longer match the signature.
  proto::sign_envelope(*envelope, device_key);
  return std::move(*envelope);
}

}  // namespace tw::engine
