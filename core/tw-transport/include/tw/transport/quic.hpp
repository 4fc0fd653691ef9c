#pragma once
/// The QUIC endpoint, its connections and streams. An endpoint sends and receives only through a
/// `PacketSocket` and sees the peer at `kVirtualPeer`; TLS 1.3 with pinned device keys
/// authenticates both ends.
///
/// Threading: an endpoint, its connections and streams belong to the executor they were created
/// on, which must run one handler at a time (an io_context run by one thread, or a strand). Call
/// every operation from that executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tw/common/async_stream.hpp"
#include "tw/common/result.hpp"
#include "tw/transport/packet_socket.hpp"
#include "tw/transport/peer_cert.hpp"

namespace tw::transport {

/// Transport settings, the same for both roles.
struct QuicConfig {
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{2'000};
  std::chrono::milliseconds initial_rtt{100};
  /// Largest UDP payload we accept (transport parameter).
  std::size_t max_udp_payload = 1452;
  /// Upper bound of path MTU discovery; sending starts at 1200.
  std::size_t max_tx_udp_payload = 1400;
  std::size_t datagram_receive_buffer = 2'097'152;
  std::size_t datagram_send_buffer = 2'097'152;
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t connection_receive_window = (std::uint64_t{1} << 62) - 1;
  /// Cap on stream bytes written but not yet acknowledged, across the connection. A stream also
  /// takes no more than the peer's credit for it allows, so a stream that cannot send holds back
  /// only itself.
  std::uint64_t send_window = 10'000'000;
  /// Bytes that peer streams not yet accepted may hold, together; a stream that would pass it is
  /// refused (stopped and dropped). Eight full stream windows.
  std::uint64_t incoming_budget = 8 * 1'250'000;
};

/// The session's settings.
QuicConfig quic_transport_config();

/// How and why a connection ended.
struct CloseInfo {
  enum class Origin {
    local,            ///< this side closed it
    peer,             ///< the peer sent a close
    idle_timeout,     ///< nothing heard for the idle time
    transport_error,  ///< a protocol or handshake failure on this side
  };
  Origin origin = Origin::local;
  bool application = false;  ///< an application close code (else a QUIC transport code)
  std::uint64_t code = 0;
  std::string reason;
  /// A display text such as "closed by peer (code 0): session ended".
  std::string text() const;
};

/// What the rate logic reads from a connection.
struct ConnectionStats {
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds latest_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t delivery_rate = 0;  ///< bytes per second, as last measured
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_in_flight = 0;
  /// Heap bytes the QUIC library holds for this connection.
  std::uint64_t library_bytes = 0;
  /// Stream bytes received and not yet read (nor dropped).
  std::uint64_t unread_bytes = 0;
};

namespace detail {
struct ConnState;
struct EndpointState;
struct StreamState;
struct ConnectionAccess;  // the library's own view of a connection, and its tests'
}  // namespace detail

/// The send half of a stream.
class SendStream final : public io::AsyncWriteStream {
public:
  SendStream(std::shared_ptr<detail::ConnState> conn, std::shared_ptr<detail::StreamState> stream);
  /// Finishes the stream unless it was finished or reset already.
  ~SendStream() override;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;

  std::int64_t id() const noexcept { return id_; }
  boost::asio::awaitable<io::IoResult<void>> write_all(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<io::IoResult<void>> finish() override;
  /// Abandons the stream; the peer's reads fail with `code`.
  void reset(std::uint64_t code);
  /// Completes once every byte and the end were acknowledged (nothing), or the peer stopped the
  /// stream (its code). A reset by this side or a lost connection is an error.
  boost::asio::awaitable<io::IoResult<std::optional<std::uint64_t>>> acknowledged_or_stopped();

private:
  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::StreamState> stream_;
  std::int64_t id_;
};

/// The receive half of a stream.
class RecvStream final : public io::AsyncReadStream {
public:
  RecvStream(std::shared_ptr<detail::ConnState> conn, std::shared_ptr<detail::StreamState> stream);
  /// Stops the stream (code 0) unless its end was read.
  ~RecvStream() override;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;

  std::int64_t id() const noexcept { return id_; }
  boost::asio::awaitable<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  /// Fills the buffer; `unexpected_eof` when the stream ends first.
  boost::asio::awaitable<io::IoResult<void>> read_exact(std::span<std::uint8_t> buffer);
  /// Everything up to the end; an error when more than `limit` bytes arrive.
  boost::asio::awaitable<io::IoResult<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  /// Asks the peer to stop sending, with `code`.
  void stop(std::uint64_t code);

private:
  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::StreamState> stream_;
  std::int64_t id_;
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

/// One QUIC connection with a completed handshake.
class Connection {
public:
  explicit Connection(std::shared_ptr<detail::ConnState> state);
  /// Closes the connection (code 0) if it is still open.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Open a stream, waiting while the peer's stream limit is reached.
  boost::asio::awaitable<Result<BiStream>> open_bi();
  boost::asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni();
  /// The next stream the peer opened.
  boost::asio::awaitable<Result<BiStream>> accept_bi();
  boost::asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni();

  /// Queues an unreliable datagram; fails when it can never fit a packet or the peer takes none.
  Result<void> send_datagram(std::span<const std::uint8_t> data);
  /// The next datagram from the peer.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_datagram();
  /// The largest datagram `send_datagram` takes now (0 before the peer allowed any).
  std::size_t max_datagram_size() const;

  /// Closes with an application code and reason; streams and waiters fail at once.
  void close(std::uint64_t code, std::string_view reason);
  /// Why the connection ended, once it has.
  std::optional<CloseInfo> close_info() const;
  /// Completes when the connection has ended.
  boost::asio::awaitable<CloseInfo> closed();

  ConnectionStats stats() const;
  /// RFC 8446 exporter over the connection's TLS session.
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const;
  /// The certificate chain the peer presented, end entity first (empty when there is none).
  std::vector<Der> peer_certificates() const;
  /// The peer's identity as a certificate chain: "no peer identity" without a TLS session,
  /// "unexpected identity type" for anything but X.509, "no peer certificate" for an empty chain.
  Result<std::vector<Der>> peer_identity() const;
  bool is_server() const;

private:
  friend struct detail::ConnectionAccess;
  std::shared_ptr<detail::ConnState> state_;
};

/// Diagnostic lines of an endpoint ("rejected incoming connection: …").
using DiagnosticSink = std::function<void(std::string_view)>;

/// One QUIC endpoint over one packet socket: a server endpoint (TLS server settings) accepts
/// connection attempts; a client endpoint connects to the virtual peer.
class QuicEndpoint {
public:
  /// Fails when the socket has no local address or the TLS layer refuses the settings.
  static Result<std::shared_ptr<QuicEndpoint>> create(boost::asio::any_io_executor executor,
                                                      std::shared_ptr<PacketSocket> socket, TlsConfig tls,
                                                      QuicConfig config = quic_transport_config(),
                                                      DiagnosticSink diagnostic = {});
  explicit QuicEndpoint(std::shared_ptr<detail::EndpointState> state);
  /// Closes every connection and stops receiving.
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  /// Client: connects to `kVirtualPeer` with server name "tarnwick.peer" and waits until the
  /// handshake is confirmed.
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect();
  /// Server: the next connection whose handshake completed. Failed attempts are reported to the
  /// diagnostic sink and do not end the wait. Fails with "endpoint closed" once closed.
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> accept();
  /// Closes every connection (code 0) and stops receiving.
  void close();

private:
  std::shared_ptr<detail::EndpointState> state_;
};

}  // namespace tw::transport
