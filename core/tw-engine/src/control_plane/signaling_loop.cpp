// The signaling loop: one round after the other, enrol, fetch the keys, connect, serve, leave.
#include "control_plane/signaling.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "control_plane/cp_signaling.hpp"
#include "control_plane/enrolment.hpp"
#include "control_plane/signaling_receiver.hpp"
#include "control_plane/signaling_socket.hpp"
#include "engine/engine_parts.hpp"
#include "hosting/hosting.hpp"
#include "tw/common/async/timeout.hpp"

namespace tw::engine {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::seconds;

namespace {

constexpr seconds kLeavePause{1};

seconds doubled(seconds backoff) { return std::min(backoff * 2, seconds(kSignalingBackoffMax)); }

/// The first part of an error's text: its outermost message, without the causes after ": ".
std::string outermost(const std::string& text) {
  const auto colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(0, colon);
}

std::optional<std::string> user_of(EngineParts& engine) {
  return engine.account().with(
      [](const std::optional<Account>& a) { return a ? std::optional(a->user_id) : std::nullopt; });
}

/// Lets go of the stored refusal of the sign-in, when that is what the slot holds.
void forget_refusal(EngineParts& engine) {
  engine.enrolment_error().with([](std::optional<std::string>& error) {
    if (error == kSignInRefused) error.reset();
  });
}

asio::awaitable<bool> raised(WakeUpSignal& signal, WakeUpSignal::Ticket ticket) {
  co_await signal.wait(ticket);
  co_return true;
}

/// Waits until the account changes (after `ticket` was taken) or `limit` passes.
asio::awaitable<void> account_change_within(EngineParts& engine, async::TimeSource& time, WakeUpSignal::Ticket ticket,
                                            std::chrono::nanoseconds limit) {
  auto wait = raised(engine.account_changed(), ticket);
  (void)co_await async::with_timeout(time, std::move(wait), limit);
}

/// Hands the connection's session requests to the hosting flow until the receiver ends or the
/// account is cleared or becomes another user's.
asio::awaitable<void> serve(std::shared_ptr<EngineParts> engine, async::Receiver<Envelope>& incoming,
                            std::string user_id, std::shared_ptr<const DeviceEnrolment> device, proto::CpKeys keys) {
  for (;;) {
    // Listening before looking, so that a change in between is not missed.
    const auto ticket = engine->account_changed().listen();
    if (user_of(*engine) != user_id) co_return;
    auto next = incoming.recv();
    auto changed = raised(engine->account_changed(), ticket);
    auto first = co_await (std::move(next) || std::move(changed));
    if (first.index() == 1) continue;  // a token refresh keeps the connection; look again
    auto& request = std::get<0>(first);
    if (!request) co_return;  // the receiver has ended
    engine->spawn(run_incoming_session(engine, device, keys, std::move(*request)));
    if (engine->shutting_down()) co_return;
  }
}

/// One round; returns the back-off for the next one. `refused_token` is the access token the
/// service last refused, kept between rounds so that a new one clears the refusal.
asio::awaitable<seconds> round(std::shared_ptr<EngineParts> engine, seconds backoff, std::string& refused_token) {
  const SignalingOptions& options = engine->signaling_options();
  auto& time = *options.time;
  const auto ticket = engine->account_changed().listen();
  auto account = engine->account().get();
  if (!account) {
    co_await account_change_within(*engine, time, ticket, kSignalingIdleWait);
    co_return backoff;
  }
  const std::string user_id = account->user_id;
  if (account->access_token != refused_token) forget_refusal(*engine);

  auto device = co_await ensure_device_registered(engine);
  if (!device) {
    // A failure that belongs to an account no longer attached, or that another caller's enrolment
    // has overtaken, is not reported.
    if (user_of(*engine) == user_id && !engine->device().get()) {
      engine->enrolment_error().set(outermost(device.error().text()));
    }
    co_await account_change_within(*engine, time, ticket, backoff);
    co_return doubled(backoff);
  }

  account = engine->account().get();
  if (!account || account->user_id != user_id) co_return backoff;

  auto keys = co_await fetch_cp_keys(account->cp);
  if (!keys) {
    co_await time.sleep_for(backoff);
    co_return doubled(backoff);
  }

  const std::string url = detail::signaling_url(account->cp.base(), (*device)->device_id);
  auto open =
      detail::open_signaling_socket(co_await asio::this_coro::executor, url, account->access_token, engine->cp_tls());
  auto opened = co_await async::with_timeout(time, std::move(open), kSignalingOpenLimit);
  Result<std::unique_ptr<detail::SignalingSocket>> socket =
      opened ? std::move(*opened) : fail("signaling connect timed out");
  if (!socket) {
    detail::emit_diagnostic(options.diagnostic, "signaling connect failed: " + socket.error().text());
    // A refused token is told to the front end, which renews its sign-in; retrying it alone
    // would never help.
    if (detail::refused_as_unauthorized(socket.error())) {
      const auto now = engine->account().get();
      if (now && now->access_token == account->access_token) {
        refused_token = account->access_token;
        engine->enrolment_error().set(std::string(kSignInRefused));
      }
    }
    co_await account_change_within(*engine, time, ticket, backoff);
    co_return doubled(backoff);
  }

  // Connected.
  forget_refusal(*engine);
  refused_token.clear();
  auto [outgoing_tx, outgoing_rx] = async::make_channel<Envelope>(async::kUnbounded);
  auto [incoming_tx, incoming_rx] = async::make_channel<Envelope>(async::kUnbounded);
  auto router = std::make_shared<CpRouter>(options.time);
  detail::ReceiverParts parts{proto::cp_key_list(*keys),
                              std::move(*socket),
                              std::move(outgoing_rx),
                              std::move(incoming_tx),
                              router,
                              options.time,
                              options.diagnostic};
  // The engine's slot holds the only sending end: emptying it (a sign-out) closes the queue.
  engine->signaling().set(std::make_shared<SignalingHandle>(SignalingHandle{std::move(outgoing_tx), router}));
  {
    auto receiver = detail::signaling_receiver(std::move(parts));
    auto serving = serve(engine, incoming_rx, user_id, *device, std::move(*keys));
    auto heartbeat = device_heartbeat(engine, (*device)->device_id);
    // Whichever ends first ends the other two.
    co_await (std::move(receiver) || std::move(serving) || std::move(heartbeat));
  }

  // Leave.
  engine->signaling().set(nullptr);
  co_await time.sleep_for(kLeavePause);
  co_return seconds(kSignalingBackoffStart);
}

}  // namespace

asio::awaitable<void> signaling_loop(std::shared_ptr<EngineParts> engine) {
  seconds backoff = kSignalingBackoffStart;
  std::string refused_token;
  while (!engine->shutting_down()) {
    backoff = co_await round(engine, backoff, refused_token);
  }
}

}  // namespace tw::engine
