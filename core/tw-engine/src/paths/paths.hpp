#pragma once
/// A brokered session's path, from the service's "srv.session_ready" to an open QUIC connection,
/// at both ends.
///
/// Entries for the hosting and viewing flows (one each; both run the whole set-up):
///
///   - Before the service brokers the session, both ends measure the relays:
///       RelayRttMap rtts = co_await probe_relays(engine);   // relays.hpp; never fails
///     the viewer sends it as "relay_rtt_ms" with its session request, the host with its
///     "session.response" (start it when the request arrives, await it when the user accepts).
///   - Host, after its accepting "session.response" and the "srv.session_ready" that followed:
///       auto path = co_await open_host_path(env, device_id, device_key, ready, keys, signaling, sub);
///     `path->connection` is the viewer's connection, acknowledged; hand it to the host session.
///     Failures: the texts of `setup_session_transport` and `exchange_candidates`, the accept's
///     error, or "the viewer did not connect in time" (30 s).
///   - Viewer, after its session request and the "srv.session_ready" that answered it:
///       auto path = co_await open_viewer_path(env, device_id, device_key, ready, keys, signaling, sub);
///     `path->connection` is the host's connection, acknowledged; run the handshake on it. The
///     chosen path and the set-up time are being reported to the service (through `env.spawn`;
///     nothing waits for the answer). A failure with
///     `timed_out` set (no connection within 30 s) reads "The connection timed out."; the others
///     carry the texts of the steps that failed.
///
/// Both run inside the caller's task, which must run on a strand (or a single-threaded executor):
/// the transport and the connection belong to that executor, and so does everything that uses
/// the connection afterwards. `sub` is the session's subscription (`subscribe_cp_messages`), made
/// before the session could be answered. Keep `path->transport` for the whole session; dropping it
/// stops the path manager and closes the endpoint. Each entry also starts the session-ready poll
/// (through `env.spawn`), which renews the relays' tokens 45 s later while the transport lives.
///
/// The steps are public too: `setup_session_transport`, `exchange_candidates`,
/// `spawn_session_ready_poll`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control_plane/account.hpp"
#include "control_plane/cp_client.hpp"
#include "control_plane/cp_signaling.hpp"
#include "paths/candidate_text.hpp"
#include "paths/relays.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/common/result.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/proto/session_id.hpp"
#include "tw/proto/ticket.hpp"
#include "tw/transport/path.hpp"
#include "tw/transport/session.hpp"

namespace tw::engine {

/// What the path set-up takes from the engine, copied once per session.
struct PathEnvironment {
  /// The setting `allow_direct`: off gathers no candidates and uses the relays at once.
  bool allow_direct = true;
  /// Loopback addresses may be offered as candidates (`TW_LOOPBACK_CANDIDATES` at start-up).
  bool loopback_candidates = false;
  /// Roots trusted for TCP relays besides the public ones (the service's test authority).
  transport::RelayTargetOptions relay_tls;
  /// The waits (25 s for candidates, 30 s for the connection, 45 s for the ready poll); the
  /// steady clock when null.
  std::shared_ptr<async::TimeSource> time;
  /// The attached account, looked up when the service is asked (path report, ready poll); none
  /// when signed out.
  std::function<std::optional<CpAccess>()> account;
  /// Starts a task owned by the engine (the ready poll, the path report); without it neither runs.
  std::function<void(boost::asio::awaitable<void>)> spawn;
  /// Path changes and relay failovers, and rejected connections; standard error when empty.
  std::function<void(const transport::PathEvent&)> on_path_event;
  transport::DiagnosticSink diagnostic;
};

/// How long each stage of an entry took.
struct PathTimings {
  std::chrono::nanoseconds setup{};       ///< ticket, socket, STUN, path manager, endpoint
  std::chrono::nanoseconds candidates{};  ///< the candidate exchange
  std::chrono::nanoseconds connect{};     ///< a usable path, the QUIC handshake, the acknowledgement
};

/// A session's open path.
struct SessionPath {
  std::shared_ptr<transport::TransportSession> transport;
  std::shared_ptr<transport::Connection> connection;
  PathTimings timings;
};

/// Why an entry failed.
struct PathFailure {
  /// The QUIC connection was not up within 30 s.
  bool timed_out = false;
  std::string text;
};

/// The candidate exchange's and the connection's limits.
inline constexpr std::chrono::seconds kCandidateWait{25};
inline constexpr std::chrono::seconds kConnectWait{30};
/// When the session-ready poll asks the service again.
inline constexpr std::chrono::seconds kReadyPollDelay{45};

/// Host entry (see the top of this file).
boost::asio::awaitable<std::expected<SessionPath, PathFailure>> open_host_path(
    const PathEnvironment& env, std::string device_id, std::shared_ptr<const crypto::SigningKey> device_key,
    const SessionReady& ready, const proto::CpKeys& ticket_keys, const SignalingHandle& signaling,
    CpSubscription& subscription);

/// Viewer entry (see the top of this file).
boost::asio::awaitable<std::expected<SessionPath, PathFailure>> open_viewer_path(
    const PathEnvironment& env, std::string device_id, std::shared_ptr<const crypto::SigningKey> device_key,
    const SessionReady& ready, const proto::CpKeys& ticket_keys, const SignalingHandle& signaling,
    CpSubscription& subscription);

/// Checks the ticket against both devices and this session, binds the session's UDP socket to
/// 0.0.0.0:0, gathers this end's candidates (interface addresses, then one STUN-mapped address),
/// starts the path manager with the session's relays and builds the QUIC endpoint pinned to the
/// peer's key, on the awaiting coroutine's executor. Failures: "ticket rejected: <why>", "bad
/// base64url" (the peer's key), "bad peer key", "the session ticket does not match the devices
/// involved", "bad session id", "bind udp: <why>", or the TLS or QUIC layer's text.
boost::asio::awaitable<Result<std::shared_ptr<transport::TransportSession>>> setup_session_transport(
    const PathEnvironment& env, std::shared_ptr<const crypto::SigningKey> device_key, const SessionReady& ready,
    const proto::CpKeys& ticket_keys, proto::Role role);

/// Sends this end's candidates in a signed "peer.candidates" to the peer and waits up to 25 s for
/// the peer's, checked with the peer's key, which go to the path manager. Messages of the service
/// other than "srv.session_ended", and the peer's of other types, are skipped without extending
/// the wait. Failures: "signaling connection closed", "timed out waiting for the other device",
/// "signaling closed", "the session ended", "peer signature check failed: <why>", "malformed
/// envelope", or the peer key's texts as above.
boost::asio::awaitable<Result<void>> exchange_candidates(const PathEnvironment& env, std::string_view device_id,
                                                         const SignalingHandle& signaling, CpSubscription& subscription,
                                                         const crypto::SigningKey& device_key,
                                                         const SessionReady& ready,
                                                         transport::TransportSession& transport);

/// Starts, through `env.spawn`, one ask of GET "/v1/sessions/{id}/ready" 45 s from now; its relays
/// renew the path manager's relay tokens. Stops early when the path manager is gone or nobody is
/// signed in; every failure is ignored.
void spawn_session_ready_poll(const PathEnvironment& env, std::weak_ptr<transport::PathManager> path_manager,
                              std::string session_id, std::string device_id);

/// "lan", "p2p" or "relay", as the path report names the active path.
std::string_view path_report_name(const transport::PathStatus& status);

}  // namespace tw::engine
