// One session request from the service, from the access policy to the end of the hosted session.
#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control_plane/signaling_receiver.hpp"
#include "engine/engine_parts.hpp"
#include "events/event_log.hpp"
#include "hosting/hosting.hpp"
#include "paths/path_environment.hpp"
#include "paths/paths.hpp"
#include "paths/relays.hpp"
#include "tw/common/async/timeout.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/json.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/files/server.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/host.hpp"
#include "tw/transport/quic.hpp"

namespace tw::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Counted from the moment the accepting answer has been sent; when it runs out, the request fails
// without a session.
constexpr auto kReadyWait = 25s;
/// How long a hosted session's connection handles are kept after its end, so the close reaches
/// the viewer before the endpoint goes.
constexpr auto kLingerAfterEnd = 1500ms;
constexpr std::uint64_t kClosedByHost = 2;

std::optional<Account> account_of(EngineParts& engine) { return engine.account().get(); }

/// The answer the user gave, or none when the wait ran out or the request was replaced.
asio::awaitable<std::optional<IncomingAnswer>> wait_for_answer(async::Receiver<IncomingAnswer>& answers,
                                                               async::TimeSource& time, std::chrono::seconds limit) {
  auto next = answers.recv();
  auto answer = co_await async::with_timeout(time, std::move(next), limit);
  // The outer value is missing when the time ran out. A closed channel arrives as an empty inner
  // value and is passed on below, so callers see both cases as no answer.
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

/// Ends the hosted session when the service says so; a message of the viewer or of another kind
/// changes nothing. Returns when the subscription ends.
asio::awaitable<void> watch_host_session_end(CpSubscription& subscription,
                                             std::shared_ptr<Locked<std::optional<std::string>>> reason,
                                             std::function<void()> close) {
  for (;;) {
    auto message = co_await subscription.queue().recv();
    if (!message) co_return;
    if (message->from != kServerSender || message->type != "srv.session_ended") continue;
    // A body that can't be decoded still ends the session: it counts as an empty reason, which
    // `session_end_reason` turns into "ended by the service".
    auto ended = message->decode_body<Ended>();
    // The reason must be stored before the close, because `host_accepted_session` reads it as soon
    // as the closed connection has ended the session.
    reason->set(session_end_reason(ended ? ended->reason : std::string()));
    close();
    co_return;
  }
}

/// Makes the current one-time password's record on the blocking pool, so that the next viewer's
/// admission finds it ready.
asio::awaitable<void> prepare_one_time_record(std::shared_ptr<EngineParts> engine) {
  const std::string otp = engine->one_time_password();
  // The record is kept together with the password it was made from. After a rotation the
  // comparison fails and a new record is made, and a record finished too late for its password is
  // never taken for the next one.
  if (auto made = engine->one_time_record().get(); made && made->password == otp) co_return;
  auto make = engine->runtime().blocking->run([otp] { return crypto::register_password(common::as_bytes(otp)); });
  auto record = co_await std::move(make);
  // A failed hashing is dropped here; `one_time_password_record` then finds no match and hashes
  // again when a viewer needs it.
  if (record)
    engine->one_time_record().set(std::make_shared<const OneTimeRecord>(OneTimeRecord{otp, std::move(*record)}));
}

/// Measures the relays while the user decides; only an accepting answer waits for the map.
asio::awaitable<void> host_relay_probe(std::shared_ptr<EngineParts> engine, async::Sender<RelayRttMap> result) {
  auto map = co_await probe_relays(*engine);
  (void)result.try_send(std::move(map));
}

/// Steps after an accepting answer: the session-ready message, the path, the hosted session and
/// what follows its end.
asio::awaitable<Result<void>> host_accepted_session(std::shared_ptr<EngineParts> engine,
                                                    std::shared_ptr<const DeviceEnrolment> device, proto::CpKeys keys,
                                                    SignalingHandle signaling, CpSubscription& subscription,
                                                    EngineConfig config, Permissions granted, bool password_check) {
  auto& time = engine->signaling_options().time;
  auto message = co_await wait_cp_message(subscription, kReadyWait, time);
  if (!message) co_return fail(message.error());
  // A message of another type ends the request here as a success, with no path opened and no
  // session events sent.
  if (message->type != "srv.session_ready") co_return Result<void>{};
  auto ready = message->decode_body<SessionReady>();
  if (!ready) co_return fail(std::string(proto::envelope_error_text(ready.error())));

  auto executor = co_await asio::this_coro::executor;
  // The path is opened on the executor this coroutine runs on, the same one that `close` below
  // posts to.
  const PathEnvironment env = engine_path_environment(engine, config, executor);
  auto path = co_await open_host_path(env, device->device_id, device->key, *ready, keys, signaling, subscription);
  if (!path) co_return fail(path.error().text);
  std::shared_ptr<transport::Connection> connection = path->connection;

  auto host_config =
      session::default_host_config(ready->session_id, proto::device_fingerprint(device->key->public_key()), keys);
  host_config.mode = ready->mode;
  host_config.permissions = granted;
  // Set again because `granted` may come straight from the configured defaults or the user's
  // answer, and `session_response` has told the service that the screen is granted whatever they
  // say.
  host_config.permissions.screen = true;
  host_config.max_fps = config.max_fps;
  host_config.quality = static_cast<session::QualityPreset>(config.quality);  // same words, same order
  host_config.used_tickets = engine->used_tickets();
  host_config.blocking = engine->runtime().blocking;
  // Skipped when the user was asked and the policy wanted no password. The verifier may have to
  // hash the one-time password, which blocks, so it is made on the blocking pool while this
  // coroutine waits.
  if (password_check) {
    auto verify = engine->runtime().blocking->run([engine, config] { return host_password_verifier(*engine, config); });
    auto verifier = co_await std::move(verify);
    if (!verifier) co_return fail(verifier.error());
    host_config.password = std::move(*verifier);
  }
  // The one-time password is spent once it admitted a viewer; an attempt without it, or with a
  // wrong one, leaves it as the host's screen shows it (the shared limiter bounds guessing).
  auto password_proved = std::make_shared<std::atomic<bool>>(false);
  // The callback shares ownership of the flag, so it stays valid wherever the session keeps its
  // config. The flag is read once the session is over and decides whether the password is rotated.
  host_config.on_password_accepted = [password_proved] { password_proved->store(true); };
  // The platform's calls may wait on the system (the display server): they go to the blocking
  // pool, where they hold up no session.
  auto platform = engine->platform();
  auto& pool = *engine->runtime().blocking;
  auto open_media = pool.run([platform] { return platform->open_host_media(); });
  auto media = co_await std::move(open_media);
  // Nothing has been registered or announced up to this point, so a failure here needs no entry
  // removed and no end event.
  if (!media) co_return fail(media.error());
  host_config.system_actions = platform->system_actions();
  host_config.privacy = platform->privacy_control();
  const std::string session_id = ready->session_id;
  // The callbacks hold the log weakly: they don't prolong its life, and a chat text or recording
  // notice that comes after it is gone is dropped.
  std::weak_ptr<EventLog> events = engine->events();
  host_config.on_chat = [events, session_id](std::string text) {
    if (auto log = events.lock()) {
      log->push({event::Chat{session_id, "them", std::move(text), static_cast<std::uint64_t>(unix_time())}});
    }
  };
  host_config.on_recording = [events, session_id](bool on) {
    if (auto log = events.lock()) log->push({event::HostRecording{session_id, on}});
  };
  // The session reads from the receiving end, while the sending end goes into the session table
  // below, where other parts of the engine can reach it by session id to pass on the user's chat.
  auto [chat_tx, chat_rx] = async::make_channel<std::string>(async::kUnbounded);
  host_config.local_chat = std::move(chat_rx);
  // Without a file server the viewer's file streams would be dropped unanswered; the session's
  // permissions still decide what it may do.
  host_config.files = std::make_shared<const files::ServerConfig>(files::ServerConfig{engine->data_dir().string(), {}});
  host_config.lock_on_end = config.lock_on_end;
  host_config.allow_recording = config.allow_recording;
  // This is awaited before the session is started, so the switch has been attempted by the time
  // the viewer is served. It is skipped when the platform offers no privacy control.
  if (config.privacy_mode && host_config.privacy) {
    auto privacy = pool.run([control = host_config.privacy] { return control->set_privacy(true); });
    (void)co_await std::move(privacy);
  }

  // The kill switch may be pulled from any thread; the connection belongs to this executor.
  std::weak_ptr<transport::Connection> weak_connection = connection;
  // Copies of this function sit in the session table and in the watcher. They hold the connection
  // weakly, so a forgotten copy can't keep it open, and a call after it has gone does nothing.
  std::function<void()> close = [executor, weak_connection] {
    asio::post(executor, [weak_connection] {
      if (auto c = weak_connection.lock()) c->close(kClosedByHost, "ended by the host");
    });
  };
  // This object has two uses: it carries the service's reason from the watcher to the end event,
  // and its address marks which table entry belongs to this run.
  auto end_reason = std::make_shared<Locked<std::optional<std::string>>>();
  // The entry is in place before the started event is pushed, so whoever reacts to that event can
  // already find the session to close it or chat. An older entry under the same id is replaced.
  engine->host_sessions().with([&](EngineParts::HostSessionTable& table) {
    table.insert_or_assign(session_id, HostSessionEntry{close, std::move(chat_tx), end_reason});
  });
  engine->events()->push({event::HostSessionStarted{session_id, ready->peer.name, ready->peer.public_id, ready->mode}});

  std::string outcome_text;
  {
    using namespace asio::experimental::awaitable_operators;
    // The lambda captures nothing and takes what it needs as parameters, which the coroutine frame
    // keeps. The subscription is only a reference, which holds because the race is awaited in this
    // function.
    auto watch_end = [](CpSubscription& sub, std::shared_ptr<Locked<std::optional<std::string>>> reason,
                        std::function<void()> close) -> asio::awaitable<void> {
      co_await watch_host_session_end(sub, std::move(reason), std::move(close));
      // The session goes on after the service's word; only `host_session` ends this race.
      auto forever =
          asio::steady_timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
      // Returning here would let the watcher win the race, and the `||` would then cancel the
      // hosted session before it could finish its own close. When the session ends first, this
      // wait is the one cancelled.
      co_await forever.async_wait(asio::use_awaitable);
    };
    auto watch = watch_end(subscription, end_reason, close);
    auto run = session::host_session(std::move(host_config), connection, std::move(*media));
    auto first = co_await (std::move(run) || std::move(watch));
    // Index 0 is the hosted session; its own reason, or its error text, serves as the end reason
    // when the service gave none.
    if (first.index() == 0) {
      auto& outcome = std::get<0>(first);
      outcome_text = outcome ? outcome->reason : outcome.error().text();
    }
  }
  // Only this session's entry goes: a newer session of the same id keeps its own.
  engine->host_sessions().with([&](EngineParts::HostSessionTable& table) {
    auto it = table.find(session_id);
    // The pointers are compared, not the texts: two sessions of one id each made their own
    // `end_reason`, so an entry written by a newer one doesn't match and stays.
    if (it != table.end() && it->second.owner == end_reason) table.erase(it);
  });
  // The service's reason goes first, since a session closed on its word would otherwise report
  // only what it saw of the closed connection.
  std::string reason = end_reason->get().value_or(outcome_text);
  engine->events()->push({event::HostSessionEnded{session_id, std::move(reason)}});
  if (password_proved->load()) {
    (void)engine->rotate_one_time_password();
    // Started after the rotation, because the task reads the password current when it runs; the
    // other way round it could prepare the spent one.
    engine->spawn(prepare_one_time_record(engine));
  }
  // The account is read afresh, as it may have changed during a long session; without one there is
  // nobody to report the end as, and the step is skipped.
  if (auto account = account_of(*engine)) {
    (void)co_await end_session_on_server(account->cp, account->access_token, session_id, device->device_id);
  }
  // `path` and `connection` are locals of this coroutine, so sleeping here is what keeps them
  // alive for the close to go out.
  co_await time->sleep_for(kLingerAfterEnd);
  co_return Result<void>{};
}

}  // namespace

Result<void> session_response(const ResponseContext& context, bool accept, const Permissions& permissions,
                              std::string_view reason, const std::map<std::string, std::uint32_t>& relay_rtt_ms) {
  SessionResponse response{accept, permissions, std::string(reason), relay_rtt_ms};
  response.permissions.screen = true;
  auto envelope = build_signed_envelope(*context.device->key, "session.response", context.session_id,
                                        context.device->device_id, "", serialize_session_response(response));
  if (!envelope) return fail(envelope.error());
  return send_signed(context.signaling, std::move(*envelope));
}

Result<void> refuse_session_request(const ResponseContext& context, const Permissions& permissions,
                                    std::string_view reason) {
  return session_response(context, false, permissions, reason, {});
}

// The parameters are taken by value because the task is spawned and may outlive the request that
// started it.
asio::awaitable<void> add_to_address_book(Account account, std::string public_id, Permissions granted) {
  // Screen and audio are left out, as `preset_permissions` gives them fixed values when a preset
  // comes back with a later request.
  json::Value body = json::Value::object({
      {"public_id", std::move(public_id)},
      {"preset", json::Value::object({{"input", granted.input},
                                      {"clipboard", granted.clipboard},
                                      {"files", granted.files},
                                      {"restart", granted.restart}})},
  });
  (void)co_await account.cp.call("POST", "/v1/address-book", account.access_token, std::move(body));
}

Result<crypto::PasswordVerifier> host_password_verifier(EngineParts& engine, const EngineConfig& config) {
  crypto::PasswordVerifier verifier;
  verifier.limiter = engine.login_limiter();
  // Both flags are needed: unattended access without a permanent password set falls through to the
  // one-time password.
  if (config.unattended && config.password_set) {
    auto stored = engine.secure_store()->get(crypto::kPermanentPasswordRecordKey);
    if (!stored) return fail(stored.error());
    // The store answers on two levels: an error above, or success with no value when the key is
    // absent. A missing record fails instead of falling back to the one-time password, which the
    // viewer was not meant to use.
    if (!*stored) return fail("the permanent password is missing");
    auto record = crypto::parse_password_record(**stored);
    if (!record) return fail(record.error().text());
    verifier.record = std::move(*record);
    return verifier;
  }
  auto record = one_time_password_record(engine);
  if (!record) return fail(record.error());
  verifier.record = std::move(*record);
  return verifier;
}

Result<crypto::PasswordRecord> one_time_password_record(EngineParts& engine) {
  // The password is copied once, so the comparison, the hashing and the stored pair all concern
  // the same one even if it is rotated meanwhile.
  const std::string otp = engine.one_time_password();
  if (auto made = engine.one_time_record().get(); made && made->password == otp) return made->record;
  auto record = crypto::register_password(common::as_bytes(otp));
  if (!record) return fail(record.error().text());
  // The cache gets a copy because the record itself is moved out to the caller on the next line.
  engine.one_time_record().set(std::make_shared<const OneTimeRecord>(OneTimeRecord{otp, *record}));
  return std::move(*record);
}

namespace {

// The whole request runs on the session's own executor, which the hosted session then keeps.
asio::awaitable<Result<void>> handle_on_own_executor(std::shared_ptr<EngineParts> engine,
                                                     std::shared_ptr<const DeviceEnrolment> device, proto::CpKeys keys,
                                                     proto::Envelope envelope) {
  auto request = envelope.decode_body<SessionRequest>();
  if (!request) co_return fail(std::string(proto::envelope_error_text(request.error())));
  auto handle = engine->signaling().get();
  if (!handle) co_return fail("signaling is down");
  const SignalingHandle signaling = *handle;
  // Subscribed before any answer goes out, so that a quick "srv.session_ready" is not missed. This
  // one subscription later also serves the path and the watch for the session's end.
  CpSubscription subscription = subscribe_cp_messages(signaling, request->session_id);
  const ResponseContext context{signaling, device, request->session_id};
  // With room for one map, the probe can leave its result and finish even while the user is still
  // deciding. After a refusal nobody reads it.
  auto [probe_tx, probe_rx] = async::make_channel<RelayRttMap>(1);
  engine->spawn(host_relay_probe(engine, std::move(probe_tx)));

  // Is the viewer the device the service vouches for?
  auto viewer_key = common::base64url_decode(request->viewer.public_key);
  if (!viewer_key) co_return fail("bad base64url");
  // The size must be checked before the fixed 32-byte span is built below, since a span of fixed
  // extent over a shorter buffer is undefined behaviour.
  if (viewer_key->size() != 32) co_return fail("bad viewer key");
  // The fingerprint is computed from the key itself, so a request whose two fields disagree is
  // stopped before the policy or the user sees it. Unlike a malformed key, this case is also
  // answered with a refusal.
  if (proto::device_fingerprint(std::span<const std::uint8_t, 32>(viewer_key->data(), 32)) !=
      request->viewer.fingerprint) {
    if (auto sent = refuse_session_request(context, kRefusalPermissions, "inconsistent identity"); !sent) {
      co_return fail(sent.error());
    }
    co_return fail("inconsistent viewer identity");
  }

  // One copy serves the policy, the path and the session, so settings changed while the user
  // decides don't affect this request.
  const EngineConfig config = engine->config();
  const AccessDecision decision = decide_access(config, *request);
  if (auto* refuse = std::get_if<access::Refuse>(&decision)) {
    // A refusal by policy is a normal outcome: the result is an error only if the answer could not
    // be sent.
    co_return refuse_session_request(context, kRefusalPermissions, refuse->reason);
  }

  // These starting values are the ones for `AcceptWithPassword`, where nobody is asked; the ask
  // branch replaces both.
  Permissions granted = config.default_permissions;
  bool password_check = true;
  if (auto* ask = std::get_if<access::Ask>(&decision)) {
    password_check = ask->password;
    auto [answer_tx, answer_rx] = async::make_channel<IncomingAnswer>(1);
    // The sender is registered before the event is pushed, so even an immediate answer finds it. A
    // request repeated under the same id replaces the older sender, which ends the older wait.
    engine->pending_incoming().with([&](EngineParts::PendingIncoming& pending) {
      pending.insert_or_assign(request->session_id, std::move(answer_tx));
    });
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(engine->incoming_answer_limit());
    // If the request expires in 20 s and the limit is 60 s, the user gets 20 s. The event carries
    // the same number that the wait below uses, so a countdown shown to the user matches.
    const std::uint64_t wait_secs = incoming_wait_secs(request->expires_at - unix_time(), limit);
    // An address that is not verified is left out of the event, so the user doesn't judge the
    // viewer by it.
    const bool verified = request->viewer_user.email_verified;
    engine->events()->push({event::Incoming{
        request->session_id, request->viewer.name, request->viewer.public_id, request->viewer.os, std::nullopt,
        verified ? std::optional(request->viewer_user.email) : std::nullopt,
        request->in_address_book || request->same_account, wait_secs, preset_permissions(request->preset)}});
    auto& time = *engine->signaling_options().time;
    auto answer = co_await wait_for_answer(answer_rx, time, std::chrono::seconds(wait_secs));
    // Removed before the outcome is looked at, so no later answer can be delivered to a request
    // that is already decided.
    engine->pending_incoming().with([&](EngineParts::PendingIncoming& pending) { pending.erase(request->session_id); });
    if (!answer) {
      engine->events()->push({event::IncomingCancelled{request->session_id}});
      co_return refuse_session_request(context, kRefusalPermissions, "no answer");
    }
    if (!answer->accept) co_return refuse_session_request(context, kRefusalPermissions, "declined");
    // The user's choice replaces the configured defaults as a whole; the two are not merged.
    granted = answer->permissions;
    // A device of the same account passes the address-book rule anyway. The call is spawned so
    // that the session doesn't wait for the service's reply.
    if (answer->remember && !request->same_account) {
      if (auto account = account_of(*engine)) {
        engine->spawn(add_to_address_book(std::move(*account), request->viewer.public_id, granted));
      }
    }
  }

  // A probe that could not run (the engine is stopping) leaves the map empty.
  const RelayRttMap relay_rtts = (co_await probe_rx.recv()).value_or(RelayRttMap{});
  if (auto sent = session_response(context, true, granted, "", relay_rtts); !sent) co_return fail(sent.error());
  // The subscription is passed by reference and lives in this frame, which stays until the awaited
  // session has ended.
  co_return co_await host_accepted_session(engine, device, std::move(keys), signaling, subscription, config, granted,
                                           password_check);
}

}  // namespace

asio::awaitable<Result<void>> handle_session_request(std::shared_ptr<EngineParts> engine,
                                                     std::shared_ptr<const DeviceEnrolment> device, proto::CpKeys keys,
                                                     proto::Envelope envelope) {
  auto executor = engine->session_executor();
  auto request = handle_on_own_executor(engine, std::move(device), std::move(keys), std::move(envelope));
  // There are two levels of result: the outer one is empty when the task could not be run to its
  // end, and the inner one is the request's own outcome.
  auto outcome = co_await engine->run_on(std::move(executor), std::move(request));
  if (!outcome) co_return fail("the engine is stopping");
  co_return std::move(*outcome);
}

asio::awaitable<void> run_incoming_session(std::shared_ptr<EngineParts> engine,
                                           std::shared_ptr<const DeviceEnrolment> device, proto::CpKeys keys,
                                           proto::Envelope request) {
  auto done = co_await handle_session_request(engine, std::move(device), std::move(keys), std::move(request));
  // Refusals, declines and requests without an answer count as success once sent, so they write no
  // diagnostic.
  if (!done) {
    detail::emit_diagnostic(engine->signaling_options().diagnostic,
                            "hosted session ended with an error: " + done.error().text());
  }
}

}  // namespace tw::engine
