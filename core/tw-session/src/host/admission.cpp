// Host admission: from the accepted connection to `Welcome` or a `Reject`.

#include <algorithm>
#include <chrono>

#include "host/internal.hpp"
#include "pake_context.hpp"
#include "tw/common/duration.hpp"
#include "tw/common/encoding.hpp"
#include "tw/session/protocol/framing.hpp"
#include "tw/transport/session.hpp"

namespace tw::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes a viewer from an accepted connection to a running session, or ends it with a
// `SessionError`. `host_session` first awaits `admit_viewer`, which reads `Hello`, checks version,
// ticket and identities, runs `check_password` when a password is configured, and writes
// `Welcome`; the resulting `Admitted` then goes to `run_host_session`. Messages travel one at a
// time on a single control stream, and each wait for the viewer is limited by `handshake_timeout`.
// A refusal goes through `reject`, which tells the viewer and also yields the error to return,
// while timeouts and transport or protocol errors return without a `Reject`.
HostSessionConfig default_host_config(std::string session_id, std::string own_fingerprint, proto::CpKeys ticket_keys) {
  HostSessionConfig c;
  c.session_id = std::move(session_id);
  c.own_fingerprint = std::move(own_fingerprint);
  c.ticket_keys = std::move(ticket_keys);
  return c;
}

// Only ever removes permissions: any mode other than exactly "full" loses `input` and `restart`,
// and a permission that was already false stays false under "full". The other fields pass through
// unchanged.
Permissions effective_permissions(Permissions permissions, std::string_view mode) {
  if (mode != "full") {
    permissions.input = false;
    permissions.restart = false;
  }
  return permissions;
}

std::expected<std::vector<std::uint8_t>, SessionError> decode_base64(std::string_view text) {
  auto bytes = common::base64_decode(text);
  if (!bytes) return std::unexpected(SessionError::protocol(ProtocolError::malformed("bad base64")));
  return std::move(*bytes);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) { return common::base64_encode(bytes); }

std::string auth_error_text(const crypto::PakeError& error) { return error.text(); }

std::int64_t unix_time_now() {
  // Before 1970 the whole seconds are negative (floor), which no ticket's expiry precedes.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Half a second before 1970 gives -1 here, where a truncating cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

namespace detail {

namespace {

template <class Alt>
bool holds(const ViewerMsg& m) {
  return std::holds_alternative<Alt>(m.value);
}

/// Sends `Reject`, finishes the stream and waits (at most 2 s) until the viewer has it.
asio::awaitable<SessionError> send_reject(transport::SendStream& send, std::string reason) {
  // The reason is copied into the message because it is moved into the returned error at the end.
  // The results of the write, the finish and the wait are ignored, so the caller gets the
  // rejection even when the viewer has already gone.
  const HostMsg msg{HostMsg::Reject{reason}};
  (void)co_await write_host_msg(send, msg);
  (void)co_await send.finish();
  auto acked = send.acknowledged_or_stopped();
  (void)co_await async::with_timeout(std::move(acked), 2s);
  co_return SessionError::rejected(std::move(reason));
}

/// Writes one message (built by the caller as a named value).
asio::awaitable<ProtocolResult<void>> send_msg(transport::SendStream& send, HostMsg msg) {
  // `msg` lives in this coroutine's frame, so it outlasts the awaited write even if the caller
  // passed a temporary.
  co_return co_await write_host_msg(send, msg);
}

asio::awaitable<SessionError> reject(transport::SendStream& send, std::string reason) {
  co_return co_await send_reject(send, std::move(reason));
}

/// With no finalization the login state is dropped (and wiped) at once.
crypto::PakeResult<crypto::SessionKey> host_pake_finish(std::optional<std::vector<std::uint8_t>> finalization,
                                                        crypto::ServerLoginState state,
                                                        std::span<const std::uint8_t> context) {
  if (!finalization) {
    // The local takes the state over, so it is destroyed on leaving this block and not at the end
    // of the parameter's lifetime.
    auto dropped = std::move(state);
    return std::unexpected(crypto::PakeError::failed());
  }
  return crypto::host_login_finish(std::move(state), *finalization, context);
}

using Admission = std::expected<Admitted, SessionError>;

// The result has two layers: an empty optional means the time ran out, otherwise the inner value
// is the message or the read's error. Callers must test them in that order before dereferencing.
asio::awaitable<std::optional<ProtocolResult<ViewerMsg>>> read_within(transport::RecvStream& recv,
                                                                      std::chrono::milliseconds limit) {
  auto read = read_viewer_msg(recv);
  co_return co_await async::with_timeout(std::move(read), limit);
}

/// The password exchange; none when the viewer proved the password.
asio::awaitable<std::optional<SessionError>> check_password(HostSessionConfig& config,
                                                            transport::Connection& connection,
                                                            transport::BiStream& control) {
  auto& verifier = *config.password;
  auto& send = *control.send;
  // Looked at before `PakeRequired` goes out, so a locked-out viewer gets the remaining time as
  // its reason and no exchange begins. The steady clock keeps a change of the system time from
  // shortening or lengthening the lockout.
  if (auto left = verifier.limiter->lockout_remaining(std::chrono::steady_clock::now())) {
    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(*left);
    co_return co_await reject(send, auth_error_text(crypto::PakeError::locked(remaining)));
  }
  auto required = send_msg(send, HostMsg{HostMsg::PakeRequired{}});
  auto required_done = co_await std::move(required);
  if (!required_done) co_return SessionError::protocol(required_done.error());

  // The same context bytes go into both the start and the finish of the login, tying the exchange
  // to this connection and session id.
  auto bound = detail::pake_context(connection, config.session_id);
  if (!bound) co_return SessionError::transport(bound.error().text());
  const auto& context = *bound;

  auto start = co_await read_within(*control.recv, config.handshake_timeout);
  if (!start) co_return SessionError::timeout("pake start");
  if (!*start) co_return SessionError::protocol(start->error());
  // Points into `start`, which must stay alive until the request has been decoded.
  auto* pake_start = std::get_if<ViewerMsg::PakeStart>(&(**start).value);
  if (!pake_start) {
    co_return co_await reject(send, "password required");
  }
  auto request = decode_base64(pake_start->request);
  if (!request) co_return request.error();

  // Counted before the outcome is known; only a success takes it back.
  verifier.limiter->note_failed_attempt(std::chrono::steady_clock::now());
  auto answer = crypto::host_login_start(verifier.record, *request, context);
  if (!answer) {
    co_return co_await reject(send, "authentication failed");
  }
  auto& ke2_state_pair = *answer;
  // Both names refer into `answer`; `state` is moved out once, when the finalization is checked.
  auto& ke2 = std::get<0>(ke2_state_pair);
  auto& state = std::get<1>(ke2_state_pair);
  auto response = send_msg(send, HostMsg{HostMsg::PakeResponse{encode_base64(ke2)}});
  auto response_done = co_await std::move(response);
  if (!response_done) co_return SessionError::protocol(response_done.error());

  auto finish = co_await read_within(*control.recv, config.handshake_timeout);
  if (!finish) co_return SessionError::timeout("pake finish");
  if (!*finish) co_return SessionError::protocol(finish->error());
  auto* pake_finish = std::get_if<ViewerMsg::PakeFinish>(&(**finish).value);
  if (!pake_finish) {
    co_return co_await reject(send, "authentication failed");
  }
  // Text that is not base64 leaves this empty, so `host_pake_finish` fails and the viewer reads
  // the same "authentication failed" as for a wrong password.
  std::optional<std::vector<std::uint8_t>> ke3;
  if (auto b = common::base64_decode(pake_finish->finalization)) ke3 = std::move(*b);
  auto key = host_pake_finish(std::move(ke3), std::move(state), context);
  if (!key) {
    co_return co_await reject(send, "authentication failed");
  }
  // Reached only when the finalization was accepted. Every return since the attempt was noted,
  // including a timeout while waiting for `PakeFinish`, leaves it counted.
  verifier.limiter->reset_attempts();
  if (config.on_password_accepted) config.on_password_accepted();
  co_return std::nullopt;
}

}  // namespace

// Nothing is recorded about a ticket until it has been verified and matched, and the password is
// asked for only after the ticket is accepted.
asio::awaitable<Admission> admit_viewer(HostSessionConfig& config, transport::Connection& connection,
                                        capture::Capturer& capturer) {
  auto accept = connection.accept_bi();
  auto accepted = co_await async::with_timeout(std::move(accept), config.handshake_timeout);
  if (!accepted) co_return std::unexpected(SessionError::timeout("control stream"));
  if (!*accepted) co_return std::unexpected(SessionError::transport(accepted->error().text()));
  transport::BiStream control = std::move(**accepted);
  auto& send = *control.send;

  auto first = co_await read_within(*control.recv, config.handshake_timeout);
  if (!first) co_return std::unexpected(SessionError::timeout("hello"));
  if (!*first) co_return std::unexpected(SessionError::protocol(first->error()));
  auto* hello = std::get_if<ViewerMsg::Hello>(&(**first).value);
  if (!hello) {
    auto refused = co_await reject(send, "expected hello");
    co_return std::unexpected(std::move(refused));
  }
  // Compared for equality, so a newer viewer is refused just like an older one.
  if (hello->v != kProtocolVersion) {
    auto refused = co_await reject(send, "unsupported protocol version");
    co_return std::unexpected(std::move(refused));
  }

  // The viewer is not told which check failed.
  auto claims = proto::verify_session_ticket(config.ticket_keys, hello->ticket, unix_time_now());
  if (!claims) {
    auto refused = co_await reject(send, "invalid ticket");
    co_return std::unexpected(std::move(refused));
  }

  // The viewer's fingerprint comes from the key of the connection's peer, not from anything
  // `Hello` claims.
  auto viewer_key = transport::peer_identity_key(connection);
  if (!viewer_key) co_return std::unexpected(SessionError::transport(viewer_key.error().text()));
  const std::string viewer_fp = proto::device_fingerprint(*viewer_key);
  // The ticket must name this session, this host and this viewer's device, and `Hello` must name
  // the same session. A mismatch returns before the ticket is marked as used.
  if (claims->sid != config.session_id || hello->session_id != config.session_id ||
      claims->host.fp != config.own_fingerprint || claims->viewer.fp != viewer_fp) {
    {
      auto refused = co_await reject(send, "ticket does not match this session");
      co_return std::unexpected(std::move(refused));
    }
  }
  // Spent from here on, whatever follows.
  if (!config.used_tickets->insert(claims->jti)) {
    {
      auto refused = co_await reject(send, "ticket already used");
      co_return std::unexpected(std::move(refused));
    }
  }

  if (config.password) {
    auto failure = co_await check_password(config, connection, control);
    if (failure) co_return std::unexpected(std::move(*failure));
  }

  Permissions granted = config.permissions;
  // Viewing is granted whatever the configuration says; the mode filter below does not touch it.
  granted.screen = true;
  granted = effective_permissions(granted, config.mode);

  Admitted a;
  a.permissions = granted;
  a.monitors = capturer.monitors();
  a.raw_monitors = capturer.raw_monitors();
  auto primary = std::find_if(a.monitors.begin(), a.monitors.end(), [](const auto& m) { return m.primary; });
  // With no primary monitor the first in the list is used, by its `index` and not its position:
  // indexes 4 and 7 with neither primary start on 4. With an empty list the start monitor, width
  // and height stay 0.
  if (primary == a.monitors.end() && !a.monitors.empty()) primary = a.monitors.begin();
  if (primary != a.monitors.end()) {
    a.start_monitor = primary->index;
    a.width = primary->width;
    a.height = primary->height;
  }
  HostMsg welcome{HostMsg::Welcome{granted, a.monitors, a.start_monitor, a.width, a.height, config.max_fps}};
  auto write_welcome_done = co_await send_msg(send, std::move(welcome));
  if (!write_welcome_done) co_return std::unexpected(SessionError::protocol(write_welcome_done.error()));
  // Moved only after the last write, because `send` refers to what `control` holds.
  a.control = std::move(control);
  co_return a;
}

}  // namespace detail

asio::awaitable<std::expected<HostSessionOutcome, SessionError>> host_session(
    HostSessionConfig config, std::shared_ptr<transport::Connection> connection, platform::HostMedia media) {
  // Admission borrows the configuration, connection and capturer, so it must finish before they
  // are moved into the running session.
  auto admitted = co_await detail::admit_viewer(config, *connection, *media.capturer);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  co_return co_await detail::run_host_session(std::move(config), std::move(connection), std::move(media),
                                              std::move(*admitted));
}

}  // namespace tw::session
