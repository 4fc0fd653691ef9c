#pragma once
// The path manager's state, shared by the task, the path socket and the relay-over-TCP task.

#include <atomic>
#include <deque>
#include <list>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "tw/common/async/task_group.hpp"
#include "tw/proto/probe.hpp"
#include "tw/transport/path.hpp"

namespace tw::transport {

using TimePoint = Clock::TimePoint;
using Duration = std::chrono::nanoseconds;
using Bytes = std::vector<std::uint8_t>;

namespace path_timing {
inline constexpr auto kRound = std::chrono::milliseconds(50);
inline constexpr auto kProbeUsable = std::chrono::seconds(1);
inline constexpr auto kProbeUnusable = std::chrono::milliseconds(200);
inline constexpr auto kHeardRecently = std::chrono::seconds(3);
inline constexpr auto kPendingExpiry = std::chrono::seconds(5);
inline constexpr auto kRelaySend = std::chrono::milliseconds(500);
inline constexpr auto kRegistrationLost = std::chrono::milliseconds(1500);
inline constexpr auto kRelayUsable = std::chrono::seconds(8);
inline constexpr auto kTcpStart = std::chrono::seconds(2);
inline constexpr auto kSilent = std::chrono::seconds(2);
inline constexpr auto kSilentWithTcp = std::chrono::seconds(7);
inline constexpr auto kStallBase = std::chrono::seconds(4);
inline constexpr double kLanProofRate = 100.0;
inline constexpr double kLanProofBurst = 50.0;
}  // namespace path_timing

/// A signal with one pending permit, safe to raise from any thread.
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
/// Relay frames for the TCP writer; closing it ends the connection's writer.
using FrameQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;

struct DirectPath {
  std::vector<std::pair<proto::ProbeId, TimePoint>> pending_probes;
  std::vector<std::pair<proto::Nonce, TimePoint>> pending_challenges;
  TimePoint next_probe;
  std::optional<TimePoint> last_heard;
  std::optional<Duration> rtt;
  UdpEndpoint address;
  PathClass cls = PathClass::is_public;
  bool needs_proof = false;
  bool proven = false;

  bool heard_recently(TimePoint now) const {
    return last_heard && (*last_heard > now || now - *last_heard < path_timing::kHeardRecently);
  }
  bool usable(TimePoint now) const { return !(needs_proof && !proven) && heard_recently(now); }
};

struct CurrentRelay {
  RelayTarget target;
  TimePoint next_send;
  std::optional<TimePoint> first_attempt;
  std::optional<TimePoint> last_data;
  bool data_seen = false;
  std::optional<TimePoint> last_heard;
  std::optional<Duration> rtt;
  std::optional<TimePoint> ping_sent;
  bool answered_once = false;
  bool registered = false;
};

struct TcpRelayState {
  TcpRelayTarget target;
  std::optional<TimePoint> last_heard;
  std::optional<TimePoint> unregistered_since;
  std::uint64_t generation = 0;
  std::shared_ptr<FrameQueue> outbound;
  bool connected = false;
  bool started = false;
};

struct PathManager::State {
  std::vector<DirectPath> direct;
  std::vector<RelayTarget> relays;
  std::optional<CurrentRelay> relay;
  std::optional<TcpRelayState> tcp;
  std::uint64_t relay_generation = 0;
  std::uint32_t stall_count = 0;
  bool lan_active = false;
  double tokens = path_timing::kLanProofBurst;
  TimePoint last_refill;
  PathKind active;
};

/// What a relay-over-TCP task copies from the path state when it starts.
struct TcpRelayInputs {
  TcpRelayTarget target;
  Bytes token;
  proto::SessionId session_id{};
  proto::Role role = proto::Role::viewer;
  std::uint64_t generation = 0;
};

struct PathStatusReceiver::Shared {
  std::mutex mutex;
  PathStatus value;
  std::uint64_t version = 1;
  bool closed = false;
  std::list<std::weak_ptr<Signal>> waiters;

  void publish(const PathStatus& status);
  void close();
};

struct PathManager::Private {
  Private(boost::asio::ip::udp::socket s, PathOptions o);

  boost::asio::ip::udp::socket socket;
  int fd = -1;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  PathOptions options;
  std::shared_ptr<const Clock> clock;
  TimePoint start_time;
  proto::ProbeTag tag{};
  crypto::Ed25519PublicKey own_key{};
  crypto::Ed25519PublicKey peer_key{};

  mutable std::mutex mutex;  // the path state
  State state;

  std::shared_ptr<PathStatusReceiver::Shared> status = std::make_shared<PathStatusReceiver::Shared>();
  Signal wake;

  std::mutex inbound_mutex;  // the datagrams from the relay over TCP
  std::deque<Bytes> inbound;
  Signal inbound_ready;

  async::TaskGroup tasks;  // on the strand; stopping the manager cancels them
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

  void emit(const PathEvent& e) const;
  void notify() { wake.try_send(boost::system::error_code{}); }
  /// Queues a QUIC datagram from the relay over TCP; false when the channel is full.
  bool push_inbound(std::span<const std::uint8_t> datagram);
  void select_path(TimePoint now, std::vector<PathEvent>& events);
  bool relay_failover(TimePoint now, std::vector<PathEvent>& events);
};

struct PathAccess {
  static PathManager::Private& of(PathManager& m) { return *m.p_; }
};

inline constexpr std::size_t kInboundCapacity = 2048;
inline constexpr std::size_t kOutboundCapacity = 1024;

/// Smoothed round trip: the sample alone at first, then (weight-1)/weight old plus 1/weight new.
inline Duration smooth_rtt(const std::optional<Duration>& old, Duration sample, int weight) {
  if (sample < Duration::zero()) sample = Duration::zero();
  if (!old) return sample;
  return ((weight - 1) * *old + sample) / weight;
}

/// Starts the relay-over-TCP task for the current relay (path_tcp_relay.cpp).
void spawn_tcp_relay(const std::shared_ptr<PathManager>& manager, TcpRelayInputs inputs);

}  // namespace tw::transport
