#pragma once
// One signaling connection's task: checks the service's own envelopes against its keys, queues
// session requests for the loop, routes everything else by session id, writes what the flows send
// and pings the service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control_plane/cp_signaling.hpp"
#include "control_plane/signaling_socket.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/common/async/time_source.hpp"

namespace tw::engine::detail {

/// The receiver's ping period; the first ping goes out at once.
inline constexpr std::chrono::seconds kSignalingPingPeriod{25};

/// Where the engine's diagnostic lines go; standard error when empty. Must not block.
using SignalingDiagnostic = std::function<void(std::string_view)>;

/// Emits `line` to `sink`, or to standard error.
void emit_diagnostic(const SignalingDiagnostic& sink, std::string_view line);

/// What became of one text message from the service.
enum class Delivery {
  not_an_envelope,  ///< ignored
  bad_signature,    ///< the service's own message, dropped: no key verified it
  request,          ///< a checked "srv.session_request", onto the incoming queue (or dropped when closed)
  routed,           ///< to the subscription of its session id, or into that id's buffer
};

/// One text message as the receiver takes it: read as an envelope; the service's own ("from"
/// "server") checked against `keys` at `now` (Unix seconds); another device's routed unchecked,
/// for its flow to check with that device's key. Never looks at "to".
Delivery deliver_signaling_text(std::string_view text, std::span<const crypto::Ed25519PublicKey> keys, std::int64_t now,
                                CpRouter& router, async::Sender<Envelope>& incoming);

struct ReceiverParts {
  std::vector<crypto::Ed25519PublicKey> keys;
  std::unique_ptr<SignalingSocket> socket;
  async::Receiver<Envelope> outgoing;
  /// "srv.session_request" envelopes, checked, for the loop.
  async::Sender<Envelope> incoming;
  std::shared_ptr<CpRouter> router;
  std::shared_ptr<async::TimeSource> time;
  SignalingDiagnostic diagnostic;
};

/// Serves one connection until the WebSocket ends or fails, a write fails, or the outgoing queue
/// has no sending end left. Ending drops the socket, the incoming queue's sending end (the loop
/// then leaves) and the outgoing queue's receiving end (later sends fail).
boost::asio::awaitable<void> signaling_receiver(ReceiverParts parts);

}  // namespace tw::engine::detail
