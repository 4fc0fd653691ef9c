/*
 * Takes a session from the service's session-ready record to an open connection, for host and
 * viewer alike. A shared coroutine runs the stages in order: check the ticket and bind the
 * transport, start the delayed token poll, trade signed candidates, then accept or connect under a
 * time limit. The order matters: the candidates sent come from the bound transport, and the peer's
 * go into it before the handshake starts. Work that must not hold up the session runs as separate
 * tasks that own their arguments, and the poll holds the path manager only weakly.
 */
#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "paths/paths.hpp"
#include "tw/common/async/timeout.hpp"
#include "tw/common/encoding.hpp"
#include "tw/engine/session_records.hpp"
#include "tw/nat/stun.hpp"

namespace tw::engine {

namespace asio = boost::asio;
using asio::ip::udp;
using transport::TransportSession;
using SteadyTime = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCandidatesType = "peer.candidates";
constexpr std::string_view kSessionEndedType = "srv.session_ended";
constexpr std::string_view kTicketMismatch = "the session ticket does not match the devices involved";
constexpr std::chrono::milliseconds kLongestConnectReport{600'000};

std::shared_ptr<async::TimeSource> time_of(const PathEnvironment& env) {
  return env.time ? env.time : async::TimeSource::steady();
}

/// The peer's key from the session record: base64url without padding, 32 bytes.
Result<crypto::Ed25519PublicKey> decode_peer_key(const SessionReady& ready) {
  const auto bytes = common::base64url_decode(ready.peer.public_key);
  if (!bytes) return fail("bad base64url");
  if (bytes->size() != 32) return fail("bad peer key");
  crypto::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

/// Tells the service which path the session took and how long it took since "srv.session_ready";
/// the answer and any failure are ignored.
asio::awaitable<void> report_path(std::function<std::optional<CpAccess>()> account_of, std::string session_id,
                                  std::string device_id, std::string path, std::chrono::nanoseconds since_ready) {
  if (!account_of) co_return;
  const auto account = account_of();
  if (!account) co_return;
  // Truncates to whole milliseconds and keeps the value within 0 to 600,000: 1,234,567,890 ns is
  // reported as 1234, and a span of 11 minutes as 600000. The lower bound also keeps the unsigned
  // cast below from wrapping.
  const auto ms = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(since_ready),
                             std::chrono::milliseconds(0), kLongestConnectReport);
  auto body = json::Value::object({{"device_id", std::move(device_id)},
                                   {"path", std::move(path)},
                                   {"connect_ms", static_cast<std::uint64_t>(ms.count())}});
  (void)co_await account->client.call("PATCH", "/v1/sessions/" + cp_escape(session_id), account->access_token,
                                      std::move(body));
}

/// The session-ready poll: once, `kReadyPollDelay` after it started.
asio::awaitable<void> poll_session_ready(std::shared_ptr<async::TimeSource> time,
                                         std::function<std::optional<CpAccess>()> account,
                                         transport::RelayTargetOptions relay_tls,
                                         std::weak_ptr<transport::PathManager> weak_manager, std::string session_id,
                                         std::string device_id) {
  co_await time->sleep_for(kReadyPollDelay);
  // Checked before the request so that an ended session costs no call. The manager is not locked
  // yet, as holding it across the request would keep it alive after the session dropped it.
  if (weak_manager.expired() || !account) co_return;
  const auto access = account();
  if (!access) co_return;
  auto answer = co_await access->client.call(
      "GET", "/v1/sessions/" + cp_escape(session_id) + "/ready?device_id=" + cp_escape(device_id),
      access->access_token);
  if (!answer) co_return;
  auto ready = deserialize_session_ready(*answer);
  if (!ready) co_return;
  const auto endpoints = relay_endpoints(ready->relays, relay_tls);
  // The manager may have gone during the request, so the earlier check is not enough; this lock
  // keeps it alive just for the update.
  if (auto manager = weak_manager.lock()) manager->update_relay_tokens(endpoints);
}

}  // namespace

std::string_view path_report_name(const transport::PathStatus& status) {
  switch (status.category) {
    case transport::PathCategory::lan: return "lan";
    case transport::PathCategory::direct: return "p2p";
    default: return "relay";
  }
}

asio::awaitable<Result<std::shared_ptr<TransportSession>>> setup_session_transport(
    const PathEnvironment& env, std::shared_ptr<const crypto::SigningKey> device_key, const SessionReady& ready,
    const proto::CpKeys& ticket_keys, proto::Role role) {
  if (!device_key) co_return fail("no device key");
  const auto claims = proto::verify_session_ticket(ticket_keys, ready.ticket, unix_time());
  if (!claims) co_return fail("ticket rejected: " + std::string(proto::ticket_error_text(claims.error())));
  const auto peer_key = decode_peer_key(ready);
  if (!peer_key) co_return fail(peer_key.error());

  // The ticket must name this device, the peer the service described, and this session.
  const bool host = role == proto::Role::host;
  // The ticket names the parties by role, so own and peer swap with it: for the host, own is
  // `claims->host` and the peer is `claims->viewer`. Mixing them up would make the comparison
  // below reject valid tickets.
  const auto& own_party = host ? claims->host : claims->viewer;
  const auto& peer_party = host ? claims->viewer : claims->host;
  // All three must match. The peer's key came from the record, not the ticket, so it is the
  // fingerprint comparison that ties it to the verified claims; the session id comparison turns
  // away a ticket issued for another session between the same devices.
  if (proto::device_fingerprint(*peer_key) != peer_party.fp ||
      proto::device_fingerprint(device_key->public_key()) != own_party.fp || claims->sid != ready.session_id) {
    co_return fail(std::string(kTicketMismatch));
  }
  const auto session_id = proto::parse_session_uuid(ready.session_id);
  if (!session_id) co_return fail("bad session id");

  auto options = transport::TransportOptions::make(device_key, role, *session_id, *peer_key);
  options.bind = udp::endpoint(asio::ip::address_v4::any(), 0);
  options.allow_direct = env.allow_direct;
  options.loopback_candidates = env.loopback_candidates;
  // The service's first relay is the current one. The failover list holds every relay, the first
  // included: the path manager fails over only within a list of two or more, so a session with
  // two relays could otherwise not leave the first until a refresh.
  auto relays = relay_endpoints(ready.relays, env.relay_tls);
  // The front is copied before the list is moved from below; with no usable relay, `initial_relay`
  // keeps its default.
  if (!relays.empty()) options.initial_relay = relays.front();
  options.relays = std::move(relays);
  options.stun_servers = nat::resolve_stun_servers(ready.stun);
  options.on_path_event = env.on_path_event;
  options.diagnostic = env.diagnostic;

  auto executor = co_await asio::this_coro::executor;
  auto bound = co_await TransportSession::bind(executor, std::move(options));
  if (!bound) co_return fail(bound.error());
  co_return std::shared_ptr<TransportSession>(std::move(*bound));
}

asio::awaitable<Result<void>> exchange_candidates(const PathEnvironment& env, std::string_view device_id,
                                                  const SignalingHandle& signaling, CpSubscription& subscription,
                                                  const crypto::SigningKey& device_key, const SessionReady& ready,
                                                  TransportSession& transport) {
  const auto peer_key = decode_peer_key(ready);
  if (!peer_key) co_return fail(peer_key.error());

  Candidates ours;
  for (const auto& c : transport.local_candidates()) ours.candidates.push_back(candidate_text(c));
  auto envelope = build_signed_envelope(device_key, kCandidatesType, ready.session_id, device_id, ready.peer.device_id,
                                        serialize_candidates(ours));
  if (!envelope) co_return fail(envelope.error());
  // Sent before the wait begins: both ends run this same function, so if each waited first,
  // neither would ever send.
  if (auto sent = send_signed(signaling, std::move(*envelope)); !sent) co_return fail(sent.error());
  if (!crypto::is_valid_public_key(*peer_key)) co_return fail("invalid Ed25519 public key");

  // One deadline for the whole wait: skipped messages never extend it.
  const auto time = time_of(env);
  const auto deadline = time->now() + kCandidateWait;
  for (;;) {
    // Recomputed in each round: if a skipped message arrives 10 s in, the next receive gets the
    // remaining 15 s of the 25. The check for nothing left ends the loop even when skippable
    // messages keep arriving.
    const auto left = deadline - time->now();
    if (left <= Clock::TimePoint::duration::zero()) co_return fail("timed out waiting for the other device");
    auto recv = subscription.queue().recv();
    auto got = co_await async::with_timeout(*time, std::move(recv), left);
    // The result has two layers: the outer one is empty when time ran out, the inner one when the
    // queue was closed, so the outer must be tested first.
    if (!got) co_return fail("timed out waiting for the other device");
    if (!*got) co_return fail("signaling closed");
    const Envelope& message = **got;

    // The service's messages are told apart before the peer check, because they are not signed
    // with the peer's key and an ordinary notice would otherwise fail the exchange.
    if (message.from == kServerSender) {
      // The signaling receiver checked the service's messages on arrival.
      if (message.type == kSessionEndedType) co_return fail("the session ended");
      continue;
    }
    // Anything not from the service must verify with the peer's key before its type or body is
    // used. A failed check ends the exchange instead of skipping the message, even when its type
    // is one that would be skipped.
    if (auto checked = proto::verify_envelope(message, *peer_key, unix_time()); !checked) {
      co_return fail("peer signature check failed: " + std::string(proto::envelope_error_text(checked.error())));
    }
    if (message.type != kCandidatesType) continue;
    const auto theirs = message.decode_body<Candidates>();
    if (!theirs) co_return fail(std::string(proto::envelope_error_text(theirs.error())));
    transport.add_remote_candidates(parse_candidates(theirs->candidates));
    co_return Result<void>{};
  }
}

void spawn_session_ready_poll(const PathEnvironment& env, std::weak_ptr<transport::PathManager> path_manager,
                              std::string session_id, std::string device_id) {
  if (!env.spawn) return;
  // The task outlives this call, so it gets its own copies of the time source, account lookup and
  // TLS options instead of a reference to `env`.
  env.spawn(poll_session_ready(time_of(env), env.account, env.relay_tls, std::move(path_manager), std::move(session_id),
                               std::move(device_id)));
}

namespace {

enum class End { host, viewer };

// `env`, `ready`, `ticket_keys`, `signaling` and `subscription` are held by reference across
// suspensions, so the caller must keep them alive until the result is there. A failure returns
// early and drops `path`, which releases its hold on the transport.
asio::awaitable<std::expected<SessionPath, PathFailure>> open_path(
    End end, const PathEnvironment& env, std::string device_id, std::shared_ptr<const crypto::SigningKey> device_key,
    const SessionReady& ready, const proto::CpKeys& ticket_keys, const SignalingHandle& signaling,
    CpSubscription& subscription) {
  using Failed = std::unexpected<PathFailure>;
  // Taken on entry, so the reported time covers all three stages: 200 ms of set-up, 300 ms of
  // candidates and 500 ms of connecting are reported as 1000 ms.
  const auto start = SteadyTime::now();
  const auto role = end == End::host ? proto::Role::host : proto::Role::viewer;
  SessionPath path;

  auto transport = co_await setup_session_transport(env, device_key, ready, ticket_keys, role);
  if (!transport) co_return Failed(PathFailure{false, transport.error().text()});
  path.transport = std::move(*transport);
  const auto set_up = SteadyTime::now();
  path.timings.setup = set_up - start;

  // The 45 s count from about here, not from the connection: the stages below may wait up to 25 s
  // and 30 s, so the poll can fire while the handshake is still pending. Passing the manager
  // weakly lets a failed entry release it without waiting for the poll.
  spawn_session_ready_poll(env, path.transport->path_manager(), ready.session_id, device_id);

  if (auto exchanged =
          co_await exchange_candidates(env, device_id, signaling, subscription, *device_key, ready, *path.transport);
      !exchanged) {
    co_return Failed(PathFailure{false, exchanged.error().text()});
  }
  const auto exchanged_at = SteadyTime::now();
  path.timings.candidates = exchanged_at - set_up;

  const auto time = time_of(env);
  auto handshake = end == End::host ? path.transport->accept() : path.transport->connect();
  auto connected = co_await async::with_timeout(*time, std::move(handshake), kConnectWait);
  // Running out of time and a handshake that ends with an error are separate results; only the
  // first sets `timed_out`, which lets a caller tell them apart.
  if (!connected) {
    co_return Failed(
        PathFailure{true, end == End::host ? "the viewer did not connect in time" : "The connection timed out."});
  }
  if (!*connected) co_return Failed(PathFailure{false, connected->error().text()});
  path.connection = std::move(**connected);
  const auto connected_at = SteadyTime::now();
  path.timings.connect = connected_at - exchanged_at;

  // The report only informs, and the host gives the control stream 5 s: waiting here for a slow
  // answer would let the host give up on a connection that is working.
  if (end == End::viewer && env.spawn) {
    env.spawn(report_path(env.account, ready.session_id, device_id,
                          std::string(path_report_name(path.transport->path_status())), connected_at - start));
  }
  co_return path;
}

}  // namespace

asio::awaitable<std::expected<SessionPath, PathFailure>> open_host_path(
    const PathEnvironment& env, std::string device_id, std::shared_ptr<const crypto::SigningKey> device_key,
    const SessionReady& ready, const proto::CpKeys& ticket_keys, const SignalingHandle& signaling,
    CpSubscription& subscription) {
  co_return co_await open_path(End::host, env, std::move(device_id), std::move(device_key), ready, ticket_keys,
                               signaling, subscription);
}

asio::awaitable<std::expected<SessionPath, PathFailure>> open_viewer_path(
    const PathEnvironment& env, std::string device_id, std::shared_ptr<const crypto::SigningKey> device_key,
    const SessionReady& ready, const proto::CpKeys& ticket_keys, const SignalingHandle& signaling,
    CpSubscription& subscription) {
  co_return co_await open_path(End::viewer, env, std::move(device_id), std::move(device_key), ready, ticket_keys,
                               signaling, subscription);
}

}  // namespace tw::engine
