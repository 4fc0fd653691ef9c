#pragma once
/// The path manager: keeps the peer's candidate addresses and the session's relays, probes and
/// proves direct paths, registers with and pings the current relay, falls back to the relay over
/// TCP, fails over between relays and chooses the one active path. The QUIC endpoint sends and
/// receives through its `PathSocket` (path_socket.hpp) and never sees the real peer address.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tw/common/clock.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/proto/session_id.hpp"
#include "tw/transport/relay_target.hpp"

namespace tw::transport {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

/// The active path.
struct PathKind {
  struct None {
    friend bool operator==(None, None) = default;
  };
  struct Direct {
    UdpEndpoint peer;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  struct RelayUdp {
    friend bool operator==(RelayUdp, RelayUdp) = default;
  };
  struct RelayTcp {
    friend bool operator==(RelayTcp, RelayTcp) = default;
  };
  std::variant<None, Direct, RelayUdp, RelayTcp> value;
  friend bool operator==(const PathKind&, const PathKind&) = default;
};

/// "None", "Direct(1.2.3.4:5)", "RelayUdp", "RelayTcp".
std::string to_string(const PathKind& kind);

enum class PathCategory : std::uint8_t { none = 0, lan = 1, direct = 2, relay = 3 };
enum class PathClass : std::uint8_t { lan = 0, is_public = 1 };

/// The local-network ranges (127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10, ::1,
/// fc00::/7, fe80::/10) are `lan`; everything else is `is_public`.
PathClass path_class(const boost::asio::ip::address& address);

/// What the path manager publishes about the active path.
struct PathStatus {
  std::optional<std::chrono::nanoseconds> rtt;
  std::optional<UdpEndpoint> remote;  ///< the direct peer, the relay's UDP or its TCP address
  bool direct_usable = false;
  bool relay_usable = false;
  bool over_tcp = false;
  bool is_lan = false;
  PathCategory category = PathCategory::none;
  /// A session may connect once the category is other than none.
  bool usable() const { return category != PathCategory::none; }
  friend bool operator==(const PathStatus&, const PathStatus&) = default;
};

/// A structured diagnostic of the path layer.
struct PathEvent {
  enum class Kind { path_change, relay_failover, tcp_relay };
  Kind kind = Kind::path_change;
  std::string from;  ///< path_change: PathKind texts; relay_failover: the relays' UDP addresses
  std::string to;
  bool silent = false;   ///< relay_failover
  bool stalled = false;  ///< relay_failover
  std::string text;      ///< tcp_relay: the attempt's error
  /// The event as one log line ("path change from=None to=RelayUdp", "tcp relay: early eof").
  std::string line() const;
};

/// Settings of one session's path manager.
struct PathOptions {
  proto::SessionId session_id{};
  proto::Role role = proto::Role::viewer;
  std::shared_ptr<const crypto::SigningKey> identity;  ///< the device key; required
  crypto::Ed25519PublicKey peer_key{};
  /// Relays to fail over to. The engine passes every relay of the session here, the initial one
  /// included, so that two relays can fail over to each other.
  std::vector<RelayTarget> relays;
  std::optional<RelayTarget> initial_relay;
  std::chrono::nanoseconds relay_delay = std::chrono::milliseconds(1500);
  bool relay_now = false;
  bool allow_direct = true;
  /// Time of the path rules; the system's monotonic clock when empty.
  std::shared_ptr<const Clock> clock;
  /// Receives every diagnostic event; when empty they go to standard error. Called without any
  /// path lock held; it must not block.
  std::function<void(const PathEvent&)> on_event;
};

/// A receiver of the published `PathStatus`.
class PathStatusReceiver {
public:
  struct Shared;
  PathStatusReceiver() = default;
  explicit PathStatusReceiver(std::shared_ptr<Shared> shared);
  PathStatusReceiver(PathStatusReceiver&&) noexcept;
  PathStatusReceiver& operator=(PathStatusReceiver&&) noexcept;
  ~PathStatusReceiver();

  /// The current value; it counts as seen.
  PathStatus current();
  /// Waits until a value this receiver has not seen is published: true, or false once the path
  /// manager has stopped. Cancellable through the awaiting coroutine's cancellation slot.
  boost::asio::awaitable<bool> changed();

private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<void> waiter_;
  std::uint64_t seen_ = 0;
};

class PathSocket;

class PathManager : public std::enable_shared_from_this<PathManager> {
public:
  struct State;    // implementation detail
  struct Private;  // implementation detail

  /// Takes over the session's bound UDP socket (after STUN gathering). Does not start the task.
  static std::shared_ptr<PathManager> create(boost::asio::ip::udp::socket socket, PathOptions options);
  ~PathManager();
  PathManager(const PathManager&) = delete;
  PathManager& operator=(const PathManager&) = delete;

  /// Starts the path-manager task on a strand of the socket's executor. Once only.
  void start();
  /// Ends the path-manager task and every relay-over-TCP task and closes the status channel:
  /// nothing sends for this session afterwards. Safe from any thread; idempotent. The owner calls
  /// it when the session ends.
  void stop();

  /// The most direct paths a session keeps: far more than a PC has interfaces, and few enough
  /// that probing them all (five times a second) stays cheap and no peer can aim this end's probes
  /// at a long list of other hosts.
  static constexpr std::size_t kMaxDirectPaths = 32;

  /// Adds the peer's candidate addresses of the socket's family, skipping known ones, in order
  /// until the session holds `kMaxDirectPaths`; the rest are ignored.
  void add_remote_candidates(std::span<const UdpEndpoint> addresses);
  /// The peer's candidate addresses the session keeps, in the order they were added.
  std::vector<UdpEndpoint> remote_candidates() const;
  /// Takes a refreshed relay list; the current relay gets its token from the entry with its UDP
  /// address. An empty list changes nothing.
  void update_relay_tokens(std::span<const RelayTarget> relays);

  /// The current published status.
  PathStatus path_status() const;
  /// A new receiver of the published status.
  PathStatusReceiver subscribe();

  /// The face towards the QUIC endpoint.
  std::shared_ptr<PathSocket> socket();

  /// One round of the task: probes, challenges, relay hello or ping, failover, choice of path.
  /// The task runs it every 50 ms and when woken; tests call it on a virtual clock.
  void tick();

  /// How many relay failovers happened (each raises the relay generation).
  std::uint64_t relay_generation() const;

private:
  friend class PathSocket;
  friend struct PathAccess;
  explicit PathManager(std::unique_ptr<Private> p);
  std::unique_ptr<Private> p_;
};

}  // namespace tw::transport
