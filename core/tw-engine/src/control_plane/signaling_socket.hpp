#pragma once
// The signaling WebSocket to the service, plain or over TLS, behind one small interface so that
// Beast's templates stay in one file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control_plane/cp_client.hpp"
#include "tw/common/result.hpp"

namespace tw::engine::detail {

/// One open connection. One read and one write (a ping counts as a write) may be outstanding at a
/// time; callers keep both on the executor the socket was opened on (a strand). Cancelling any of
/// them closes the connection.
class SignalingSocket {
public:
  virtual ~SignalingSocket() = default;
  /// The next text message; none once the connection ended or failed (a close frame included).
  /// Binary, ping and pong frames are skipped; the WebSocket layer answers pings and closes itself.
  virtual boost::asio::awaitable<std::optional<std::string>> read_text() = 0;
  /// Sends one text message.
  virtual boost::asio::awaitable<Result<void>> write_text(std::string text) = 0;
  /// Sends a ping with an empty payload; no pong is awaited.
  virtual boost::asio::awaitable<Result<void>> ping() = 0;
};

/// The signaling address for a service address: trailing "/"s dropped, "https://" at the start
/// becomes "wss://", else the first "http://" becomes "ws://"; then "/v1/signal?device_id=" and the
/// escaped device id.
std::string signaling_url(std::string_view address, std::string_view device_id);

/// Opens the WebSocket (TCP, TLS for "wss", the upgrade with the bearer token) on `executor`.
/// Failures: "signaling connect: " and the cause (an address that does not parse, a token that
/// cannot stand in a header, a refused connection, TLS or upgrade). No time limit of its own: the
/// caller bounds it, and cancelling the wait abandons the attempt.
boost::asio::awaitable<Result<std::unique_ptr<SignalingSocket>>> open_signaling_socket(
    boost::asio::any_io_executor executor, std::string url, std::string token, CpTls tls);

/// Whether a failure of `open_signaling_socket` is the service refusing the access token (the
/// upgrade answered HTTP 401).
bool refused_as_unauthorized(const Error& failure);

}  // namespace tw::engine::detail
