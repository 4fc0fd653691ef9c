#pragma once
/// One session's transport: the UDP socket, the local and STUN candidates, the path manager and
/// the QUIC endpoint over its path socket; the host's accept and the viewer's connect with the
/// host's acknowledgement; the peer-key check and the TLS channel binding.
///
/// A `TransportSession` and every connection it returns belong to the executor given to `bind`,
/// which must run one handler at a time (a strand, or an io_context run by one thread).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tw/common/result.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/proto/session_id.hpp"
#include "tw/transport/path.hpp"
#include "tw/transport/quic.hpp"

namespace tw::transport {

/// Application close codes and reasons of a session's connection.
inline constexpr std::uint64_t kCloseIdentityMismatch = 1;
inline constexpr std::uint64_t kCloseNoAcknowledgement = 2;
inline constexpr std::uint64_t kCloseNormal = 0;
inline constexpr std::string_view kReasonIdentityMismatch = "identity mismatch";
inline constexpr std::string_view kReasonNoAcknowledgement = "no acknowledgement";
/// The host's and the viewer's reasons for an orderly end (code 0).
inline constexpr std::string_view kReasonSessionEnded = "session ended";
inline constexpr std::string_view kReasonViewerLeft = "viewer left";

struct TransportOptions {
  /// The options with their defaults.
  static TransportOptions make(std::shared_ptr<const crypto::SigningKey> identity, proto::Role role,
                               const proto::SessionId& session_id, const crypto::Ed25519PublicKey& peer_key);

  boost::asio::ip::udp::endpoint bind{boost::asio::ip::address_v4::any(), 0};
  std::shared_ptr<const crypto::SigningKey> identity;
  proto::SessionId session_id{};
  crypto::Ed25519PublicKey peer_key{};
  proto::Role role = proto::Role::viewer;
  bool allow_direct = true;
  bool loopback_candidates = false;
  std::vector<boost::asio::ip::udp::endpoint> stun_servers;
  /// Handed to the path manager unchanged (path.hpp says what they do).
  std::vector<RelayTarget> relays;
  std::optional<RelayTarget> initial_relay;
  std::chrono::nanoseconds relay_delay = std::chrono::milliseconds(1500);
  bool relay_now = false;

  /// How long the viewer waits for the host's acknowledgement.
  std::chrono::milliseconds ack_timeout{10'000};
  /// How long `connect` waits for a usable path before trying anyway.
  std::chrono::milliseconds path_wait{1'500};
  QuicConfig quic = quic_transport_config();
  /// Diagnostic lines ("rejected incoming connection: …"); standard error when empty.
  DiagnosticSink diagnostic;
  /// Path events; standard error when empty.
  std::function<void(const PathEvent&)> on_path_event;
};

class TransportSession {
public:
  /// Binds the socket ("bind udp: …"), gathers candidates, starts the path manager and builds the
  /// QUIC endpoint with the pinned TLS settings of the role.
  static boost::asio::awaitable<Result<std::unique_ptr<TransportSession>>> bind(boost::asio::any_io_executor executor,
                                                                                TransportOptions options);
  /// Stops the path manager and closes the endpoint.
  ~TransportSession();
  TransportSession(const TransportSession&) = delete;
  TransportSession& operator=(const TransportSession&) = delete;

  /// Host: the next viewer that completes the handshake with the pinned key; then writes the
  /// acknowledgement on a unidirectional stream. Failed handshakes are logged and skipped.
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> accept();
  /// Viewer: waits briefly for a usable path, connects to the virtual peer, checks the host's key
  /// and waits for its acknowledgement.
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect();

  std::vector<boost::asio::ip::udp::endpoint> local_candidates() const;
  void add_remote_candidates(std::span<const boost::asio::ip::udp::endpoint> addresses);
  PathStatus path_status() const;
  /// The session's path manager, for following its status and renewing relay tokens; it stays
  /// alive while someone holds it, but stops sending once this session is gone.
  std::shared_ptr<PathManager> path_manager() const;
  const crypto::Ed25519PublicKey& peer_key() const;
  proto::Role role() const;

  struct Impl;
  explicit TransportSession(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};

/// The peer's Ed25519 key from its certificate.
Result<crypto::Ed25519PublicKey> peer_identity_key(const Connection& connection);
/// Fails unless the peer's key is `expected`; on a mismatch the connection is closed with code 1
/// "identity mismatch" first.
Result<void> check_peer_identity(const crypto::Ed25519PublicKey& expected, Connection& connection);
/// The same against the session's `peer_key`.
Result<void> check_peer_identity(const TransportSession& session, Connection& connection);
/// 32 bytes of TLS keying material under the fixed channel-binding label, empty context.
Result<std::array<std::uint8_t, 32>> export_channel_binding(const Connection& connection);

}  // namespace tw::transport
