#pragma once
// One signaling connection's task: checks the service's own envelopes against its keys, queues
// session requests for the loop, routes everything else by session id, writes what the flows send
// and pings the service.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control_plane/signaling_socket.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/engine/cp_signaling.hpp"

namespace tw::engine::detail {

/// The receiver's ping period; the first ping goes out at once.
inline constexpr std::chrono::seconds kSignalingPingPeriod{25};

/// Where the engine's diagnostic lines go; standard error when empty. Must not block.
using SignalingDiagnostic = std::function<void(std::string_view)>;

/// Emits `line` to `sink`, or to standard error.
void emit_diagnostic(const SignalingDiagnostic& sink, std::string_view line);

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
