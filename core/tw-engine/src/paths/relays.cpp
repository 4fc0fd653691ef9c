/*
 * Turns the service's relay records into endpoints for the path layer and measures round trips to
 * the relays. A probe tries the cache first, then fetches the list with the account's token,
 * measures over one socket and stores the result; a failed fetch falls back to the stored map
 * whatever its age. Failures are not reported to the caller as errors: a relay that cannot be used
 * is left out, and a map may come back empty.
 */
#include "paths/relays.hpp"

#include <limits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/engine_parts.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/nat/stun.hpp"
#include "tw/transport/relayprobe.hpp"

namespace tw::engine {

namespace asio = boost::asio;
using asio::ip::udp;

std::optional<RelayEndpoint> relay_endpoint(const RelayInfo& relay, const transport::RelayTargetOptions& tls) {
  const auto udp_address = nat::resolve_ipv4(relay.host, relay.udp_port);
  if (!udp_address) return std::nullopt;
  RelayEndpoint endpoint;
  endpoint.udp = *udp_address;
  endpoint.token.assign(relay.token.begin(), relay.token.end());
  // TCP is an extra: a failed lookup or TLS set-up here leaves a UDP-only endpoint, while a failed
  // UDP lookup above drops the whole relay.
  if (relay.tcp_port != 0) {
    if (const auto tcp_address = nat::resolve_ipv4(relay.host, relay.tcp_port)) {
      if (auto config = transport::RelayTlsConfig::make(tls.extra_roots_pem)) {
        endpoint.tcp = transport::TcpRelayTarget{
            relay.host, asio::ip::tcp::endpoint(tcp_address->address(), tcp_address->port()), *config};
      }
    }
  }
  return endpoint;
}

std::vector<RelayEndpoint> relay_endpoints(std::span<const RelayInfo> relays,
                                           const transport::RelayTargetOptions& tls) {
  std::vector<RelayEndpoint> out;
  for (const auto& relay : relays) {
    if (auto endpoint = relay_endpoint(relay, tls)) out.push_back(std::move(*endpoint));
  }
  return out;
}

std::uint32_t relay_rtt_ms(std::chrono::nanoseconds rtt) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  // 2.9 ms gives 2; 0.4 ms truncates to 0 and becomes 1; a value too large for 32 bits is capped
  // instead of wrapping.
  if (ms <= 0) return 1;
  if (ms > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

RelayRttCache::RelayRttCache(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : SteadyClock::shared()) {}

std::optional<RelayRttMap> RelayRttCache::fresh() const {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  // An entry aged exactly 180 s is already stale.
  if (!entry_ || now - entry_->measured >= kFreshFor) return std::nullopt;
  return entry_->map;
}

RelayRttMap RelayRttCache::fallback() const {
  std::lock_guard lock(mutex_);
  return entry_ ? entry_->map : RelayRttMap{};
}

void RelayRttCache::store(const RelayRttMap& map) {
  // The map is copied before the lock is taken, so other threads wait only for the move.
  Entry entry{clock_->now(), map};
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

asio::awaitable<RelayRttMap> probe_relay_list(std::span<const RelayEntry> relays) {
  // Filled in step, so an index means the same relay in both. An unresolved relay goes into
  // neither, as a gap would match results to the wrong ids.
  std::vector<std::string> ids;
  std::vector<udp::endpoint> targets;
  for (const auto& relay : relays) {
    if (auto address = nat::resolve_ipv4(relay.host, relay.udp_port)) {
      ids.push_back(relay.id);
      targets.push_back(*address);
    }
  }

  RelayRttMap map;
  boost::system::error_code ec;
  udp::socket socket(co_await asio::this_coro::executor);
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return map;  // no relay measured

  const auto results = co_await transport::measure_relay_rtts(socket, targets);
  for (std::size_t i = 0; i < results.size() && i < ids.size(); ++i) {
    if (results[i]) map[ids[i]] = relay_rtt_ms(*results[i]);
  }
  co_return map;
}

asio::awaitable<RelayRttMap> probe_relays(RelayRttCache& cache, std::function<std::optional<CpAccess>()> account) {
  if (auto fresh = cache.fresh()) co_return std::move(*fresh);
  const auto access = account ? account() : std::nullopt;
  if (!access) co_return RelayRttMap{};

  const auto answer = co_await access->client.call("GET", "/v1/relays", access->access_token);
  if (!answer) co_return cache.fallback();
  auto relays = deserialize_relay_list(*answer);
  if (!relays) co_return cache.fallback();

  auto map = co_await probe_relay_list(*relays);
  cache.store(map);
  co_return map;
}

asio::awaitable<RelayRttMap> probe_relays(EngineParts& engine) {
  // Captures the engine by reference, so the caller must keep it alive until the probe has
  // finished.
  std::function<std::optional<CpAccess>()> account = [&engine]() -> std::optional<CpAccess> {
    return engine.account().with([](const std::optional<Account>& a) -> std::optional<CpAccess> {
      if (!a) return std::nullopt;
      return CpAccess{a->cp, a->access_token};
    });
  };
  co_return co_await probe_relays(engine.relay_rtt_cache(), std::move(account));
}

}  // namespace tw::engine
