#pragma once
/// The service's relays as a session uses them: the relays of a session-ready record made into
/// endpoints the path layer can use, and the round trips to every relay that a device measures
/// before a session is brokered, so that the service can offer relays that suit both ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control_plane/account.hpp"
#include "tw/common/clock.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/transport/relay_target.hpp"

namespace tw::engine {

class EngineParts;

/// One relay of a session as the path layer uses it: the token it greets the relay with, the
/// relay's IPv4 UDP address and, when it serves TCP, its host name, IPv4 TCP address and TLS
/// client settings (public roots plus the extra roots of `RelayTargetOptions`).
using RelayEndpoint = transport::RelayTarget;

/// `relay_endpoint`: the relay's first IPv4 address for its UDP port, or nothing (no lookup for
/// an address literal; an IPv6-only relay gives nothing). A TCP port that is not 0 and resolves
/// to IPv4 adds the TCP part; otherwise the endpoint has none. Blocks on the system's resolver.
std::optional<RelayEndpoint> relay_endpoint(const RelayInfo& relay, const transport::RelayTargetOptions& tls = {});

/// `relay_endpoints`: one endpoint per usable relay, in the service's order; never fails.
std::vector<RelayEndpoint> relay_endpoints(std::span<const RelayInfo> relays,
                                           const transport::RelayTargetOptions& tls = {});

/// Relay id to round trip in whole milliseconds, at least 1; relays that did not answer are
/// absent. Sent to the service as "relay_rtt_ms".
using RelayRttMap = std::map<std::string, std::uint32_t>;

/// A measured round trip in whole milliseconds: truncated, and 1 when it comes out 0.
std::uint32_t relay_rtt_ms(std::chrono::nanoseconds rtt);

/// The engine's last completed relay probe. A map younger than 180 s stands for a new probe; an
/// older one is still the fallback when the relay list cannot be fetched. Safe from any thread;
/// its lock is held only to copy or replace the map.
class RelayRttCache {
public:
  static constexpr std::chrono::seconds kFreshFor{180};

  /// `clock` dates the probes; the monotonic clock when null.
  explicit RelayRttCache(std::shared_ptr<const Clock> clock = nullptr);

  /// The cached map when it is younger than `kFreshFor`.
  std::optional<RelayRttMap> fresh() const;
  /// The cached map whatever its age, or an empty map when nothing was ever cached.
  RelayRttMap fallback() const;
  /// Replaces the cache with `map` (an empty one too), dated now.
  void store(const RelayRttMap& map);

private:
  struct Entry {
    Clock::TimePoint measured;
    RelayRttMap map;
  };
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

/// Probes the listed relays from a UDP socket of its own (three 9-byte probes each, at most about
/// 900 ms) and maps each relay id that answered to its smallest round trip; of two entries with
/// one id the later one's answer counts. Hosts are resolved in order (first IPv4 address); relays
/// that do not resolve are not probed. Never fails: a socket that cannot be bound gives an empty
/// map. Runs on the awaiting coroutine's executor.
boost::asio::awaitable<RelayRttMap> probe_relay_list(std::span<const RelayEntry> relays);

/// `probe_relays`: the relay round trips to send with a session request or answer. A cached map
/// younger than 180 s is the answer at once; with nobody signed in (`account` gives none) the
/// answer is an empty map and the cache stays. Otherwise GET "/v1/relays" is asked with the
/// account's token and its list probed (`probe_relay_list`); the map, also an empty one, is cached
/// and returned. When the list cannot be had (a failed request, an answer without a list of
/// relays) the cached map of any age, or an empty one, is the answer and the cache stays. Never
/// fails. Runs on the awaiting coroutine's executor; locks are held only to copy.
boost::asio::awaitable<RelayRttMap> probe_relays(RelayRttCache& cache,
                                                 std::function<std::optional<CpAccess>()> account);

/// `probe_relays` with the engine's cache and its attached account (what the hosting and viewing
/// flows call).
boost::asio::awaitable<RelayRttMap> probe_relays(EngineParts& engine);

}  // namespace tw::engine
