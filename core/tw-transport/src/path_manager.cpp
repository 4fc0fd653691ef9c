/*
 * Chooses how datagrams reach the peer: straight to one of its addresses, through a UDP relay or
 * through a TCP relay. One task calls tick() each round, or sooner when woken; it sends due probes
 * and relay messages, replaces a failed relay, starts the TCP relay when registration takes too
 * long, and has select_path() pick the path. This state is guarded by p.mutex, and sends and event
 * callbacks wait until it is released. The choice is published as a versioned value under a
 * separate lock, which receivers read or await. After stop() the manager cannot be started again.
 */
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "path_private.hpp"
#include "platform/linux/udp_io.hpp"
#include "tw/crypto/random.hpp"
#include "tw/proto/relayframe.hpp"
#include "tw/transport/path_socket.hpp"

namespace tw::transport {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace path_timing;

// ---- texts and classes ----------------------------------------------------------------------

namespace {
std::string endpoint_text(const UdpEndpoint& e) {
  std::ostringstream s;
  s << e;
  return s.str();
}
}  // namespace

std::string to_string(const PathKind& kind) {
  struct Visitor {
    std::string operator()(PathKind::None) const { return "None"; }
    std::string operator()(const PathKind::Direct& d) const { return "Direct(" + endpoint_text(d.peer) + ")"; }
    std::string operator()(PathKind::RelayUdp) const { return "RelayUdp"; }
    std::string operator()(PathKind::RelayTcp) const { return "RelayTcp"; }
  };
  return std::visit(Visitor{}, kind.value);
}

// Sorts an address by prefix: loopback, private, link-local and shared carrier ranges count as
// lan. The class decides whether a path needs proof and how it ranks in select_path().
PathClass path_class(const asio::ip::address& a) {
  if (a.is_v4()) {
    const std::uint32_t v = a.to_v4().to_uint();
    // Compares only the top bits. For the 12-bit range, 0xAC1F0001 shifted right by 20 gives
    // 0xAC1, the same as the net, while 0xAC200001 gives 0xAC2 and is outside. bits must be 1 to
    // 32, since a shift by 32 is undefined.
    const auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    const bool lan = in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
                     in(0xA9FE0000, 16) || in(0x64400000, 10);
    return lan ? PathClass::lan : PathClass::is_public;
  }
  const auto v6 = a.to_v6();
  const auto b = v6.to_bytes();
  // The masks test prefixes that end inside a byte: 0xFC and 0xFD pass the first (unique local),
  // and 0xFE followed by 0x80 to 0xBF passes the second (link-local).
  const bool lan = v6.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
  return lan ? PathClass::lan : PathClass::is_public;
}

std::string PathEvent::line() const {
  switch (kind) {
    case Kind::path_change: return "path change from=" + from + " to=" + to;
    case Kind::relay_failover:
      return "relay failover from=" + from + " to=" + to + " silent=" + (silent ? "true" : "false") +
             " stalled=" + (stalled ? "true" : "false");
    case Kind::tcp_relay: return "tcp relay: " + text;
  }
  return {};
}

// ---- the published status ------------------------------------------------------------------

void PathStatusReceiver::Shared::publish(const PathStatus& status) {
  std::lock_guard lock(mutex);
  // An equal status does not raise the version, so select_path() can publish every round without
  // waking anyone. After close() the last value stays as it is.
  if (closed || status == value) return;
  value = status;
  ++version;
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (auto w = it->lock()) {
      // A send that fails because a signal is already buffered loses nothing: that one is enough
      // to wake the receiver.
      w->try_send(boost::system::error_code{});
      ++it;
    } else {
      it = waiters.erase(it);
    }
  }
}

void PathStatusReceiver::Shared::close() {
  std::lock_guard lock(mutex);
  closed = true;
  for (auto& weak : waiters) {
    if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
  }
}

PathStatusReceiver::PathStatusReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mutex);
  // Starting at the current version makes the first changed() wait for a later publish.
  seen_ = shared_->version;
}
PathStatusReceiver::PathStatusReceiver(PathStatusReceiver&&) noexcept = default;
PathStatusReceiver& PathStatusReceiver::operator=(PathStatusReceiver&&) noexcept = default;
PathStatusReceiver::~PathStatusReceiver() = default;

PathStatus PathStatusReceiver::current() {
  std::lock_guard lock(shared_->mutex);
  // Counts as having seen this value, so changed() does not report it again.
  seen_ = shared_->version;
  return shared_->value;
}

// Returns true once the version differs from the last one seen, false when the status is closed or
// the wait is cancelled. Publishes between calls fold into one: from version 4 to 7 it returns
// true once, and current() then gives the newest value.
asio::awaitable<bool> PathStatusReceiver::changed() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(shared_->mutex);
      // Tested before closed, so a status published just ahead of close() is still reported.
      if (shared_->version != seen_) {
        seen_ = shared_->version;
        co_return true;
      }
      if (shared_->closed) co_return false;
      // One signal per receiver, made on the first wait and reused. The shared list holds it
      // weakly, so publish() can drop it once the receiver is gone.
      if (!waiter_) {
        auto s = std::make_shared<Signal>(executor, 1);
        shared_->waiters.push_back(s);
        waiter_ = s;
      }
      signal = std::static_pointer_cast<Signal>(waiter_);
    }
    // Awaited with the lock released, because publish() needs it. The buffer of one keeps a signal
    // sent between the unlock and this line; a leftover signal only causes another pass through
    // the loop.
    const auto [ec] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;  // cancelled
  }
}

// ---- construction, task and stop -------------------------------------------------------------

namespace {

// A valid point nobody knows the discrete logarithm of: with it in place of an invalid peer key
// no LAN proof can verify.
crypto::Ed25519PublicKey placeholder_key() {
  // Computed once. Hashing a fixed label and mapping the digest onto the curve gives a point
  // without going through a private scalar.
  static const auto key = [] {
    if (sodium_init() < 0) return crypto::Ed25519PublicKey{};
    static constexpr char kLabel[] = "tarnwick placeholder peer key";
    std::array<unsigned char, crypto_hash_sha512_BYTES> h{};
    crypto_hash_sha512(h.data(), reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1);
    crypto::Ed25519PublicKey k{};
    crypto_core_ed25519_from_uniform(k.data(), h.data());
    return k;
  }();
  return key;
}

}  // namespace

// The strand is built from the socket member, since the parameter has already been moved from. The
// first relay is due at start_time, but tick() holds it back until relays are allowed.
PathManager::Private::Private(asio::ip::udp::socket s, PathOptions o)
    : socket(std::move(s)),
      strand(asio::make_strand(socket.get_executor())),
      options(std::move(o)),
      wake(strand, 1),
      inbound_ready(strand, 1),
      tasks(strand) {
  fd = socket.native_handle();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  clock = options.clock ? options.clock : SteadyClock::shared();
  start_time = clock->now();
  tag = proto::probe_tag(options.session_id);
  own_key = options.identity->public_key();
  peer_key = crypto::is_valid_public_key(options.peer_key) ? options.peer_key : placeholder_key();
  state.relays = options.relays;
  state.last_refill = start_time;
  if (options.initial_relay) {
    CurrentRelay r;
    r.target = *options.initial_relay;
    r.next_send = start_time;
    state.relay = std::move(r);
    if (options.initial_relay->tcp) {
      TcpRelayState t;
      t.target = *options.initial_relay->tcp;
      state.tcp = std::move(t);
    }
  }
}

void PathManager::Private::emit(const PathEvent& e) const {
  if (options.on_event) {
    options.on_event(e);
  } else {
    std::clog << e.line() << '\n';
  }
}

bool PathManager::Private::push_inbound(std::span<const std::uint8_t> datagram) {
  {
    std::lock_guard lock(inbound_mutex);
    // A full queue refuses the new datagram and keeps the older ones.
    if (inbound.size() >= kInboundCapacity) return false;
    inbound.emplace_back(datagram.begin(), datagram.end());
  }
  // One buffered signal may stand for several datagrams, so a reader has to empty the queue after
  // each wake-up.
  inbound_ready.try_send(boost::system::error_code{});
  return true;
}

PathManager::PathManager(std::unique_ptr<Private> p) : p_(std::move(p)) {}

PathManager::~PathManager() { stop(); }

// start(), socket() and tick() call shared_from_this(), so the manager must be owned by a
// shared_ptr.
std::shared_ptr<PathManager> PathManager::create(asio::ip::udp::socket socket, PathOptions options) {
  auto p = std::make_unique<Private>(std::move(socket), std::move(options));
  return std::shared_ptr<PathManager>(new PathManager(std::move(p)));
}

namespace {

// Holds the manager by shared_ptr while it runs, so a started manager is ended with stop(), not by
// dropping references.
asio::awaitable<void> path_task(std::shared_ptr<PathManager> self) {
  using namespace asio::experimental::awaitable_operators;
  auto& p = PathAccess::of(*self);
  asio::steady_timer timer(p.strand);
  auto next = std::chrono::steady_clock::now();
  while (!p.stopped) {
    self->tick();
    timer.expires_at(next);
    if (next <= std::chrono::steady_clock::now()) {
      // Missed rounds are skipped, not made up.
      const auto now = std::chrono::steady_clock::now();
      // Moves the deadline to the first slot still ahead and keeps the rhythm: 2.5 rounds late
      // adds 2 + 1 = 3 rounds, which lands half a round from now.
      next += ((now - next) / kRound + 1) * kRound;
      timer.expires_at(next);
    }
    auto tick_wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto wake_wait = p.wake.async_receive(asio::as_tuple(asio::use_awaitable));
    // The first wait to finish cancels the other. A wake-up leaves next unchanged, so extra ticks
    // do not shift the schedule.
    const auto which = co_await (std::move(tick_wait) || std::move(wake_wait));
    if (which.index() == 0) next += kRound;
  }
}

}  // namespace

void PathManager::start() {
  if (p_->started.exchange(true)) return;
  p_->tasks.spawn(path_task(shared_from_this()));
}

void PathManager::stop() {
  auto& p = *p_;
  // Later calls, the destructor's included, end here.
  if (p.stopped.exchange(true)) return;
  p.wake.close();
  {
    std::lock_guard lock(p.mutex);
    if (p.state.tcp) {
      if (p.state.tcp->outbound) p.state.tcp->outbound->close();
      p.state.tcp->outbound.reset();
      p.state.tcp->connected = false;
    }
  }
  p.status->close();
  p.tasks.cancel_all();
}

// ---- the engine's calls ----------------------------------------------------------------------

void PathManager::add_remote_candidates(std::span<const UdpEndpoint> addresses) {
  auto& p = *p_;
  if (!p.options.allow_direct) return;
  bool v4 = true;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Candidates of the other address family are skipped below. If the query fails, IPv4 is assumed.
  if (::getsockname(p.fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) v4 = local.ss_family != AF_INET6;
  {
    std::lock_guard lock(p.mutex);
    const auto now = p.clock->now();
    // The list never grows past its bound, so each check below costs at most that many
    // comparisons and a peer's list of any length is read in linear time.
    for (const auto& a : addresses) {
      if (p.state.direct.size() >= kMaxDirectPaths) break;
      if (a.address().is_v4() != v4) continue;
      const bool known = std::any_of(p.state.direct.begin(), p.state.direct.end(),
                                     [&](const DirectPath& d) { return d.address == a; });
      if (known) continue;
      DirectPath d;
      d.address = a;
      d.cls = path_class(a.address());
      // Private addresses repeat from one network to the next, so an answer alone does not show
      // that the peer is there; tick() sends these paths a challenge instead of a plain probe.
      d.needs_proof = d.cls == PathClass::lan;
      d.next_probe = now;
      p.state.direct.push_back(std::move(d));
    }
  }
  p.notify();
}

std::vector<UdpEndpoint> PathManager::remote_candidates() const {
  std::lock_guard lock(p_->mutex);
  std::vector<UdpEndpoint> out;
  out.reserve(p_->state.direct.size());
  for (const auto& d : p_->state.direct) out.push_back(d.address);
  return out;
}

// Replaces the list without disturbing the relay in use: its registration and timing stay, and its
// token is refreshed if its UDP address is in the new list. An empty list changes nothing.
void PathManager::update_relay_tokens(std::span<const RelayTarget> relays) {
  auto& p = *p_;
  if (relays.empty()) return;
  std::lock_guard lock(p.mutex);
  if (p.state.relay) {
    const auto it = std::find_if(relays.begin(), relays.end(),
                                 [&](const RelayTarget& r) { return r.udp == p.state.relay->target.udp; });
    if (it != relays.end()) p.state.relay->target.token = it->token;
  }
  p.state.relays.assign(relays.begin(), relays.end());
}

PathStatus PathManager::path_status() const {
  std::lock_guard lock(p_->status->mutex);
  return p_->status->value;
}

PathStatusReceiver PathManager::subscribe() { return PathStatusReceiver(p_->status); }

std::shared_ptr<PathSocket> PathManager::socket() { return std::make_shared<PathSocket>(shared_from_this()); }

std::uint64_t PathManager::relay_generation() const {
  std::lock_guard lock(p_->mutex);
  return p_->state.relay_generation;
}

// ---- one round -------------------------------------------------------------------------------

void PathManager::tick() {
  auto& p = *p_;
  if (p.stopped) return;
  // Filled under the lock and acted on after it, so an event callback may call methods that take
  // p.mutex.
  std::vector<std::pair<UdpEndpoint, Bytes>> out;
  std::vector<PathEvent> events;
  std::optional<TcpRelayInputs> spawn;
  {
    std::lock_guard lock(p.mutex);
    auto& s = p.state;
    const auto now = p.clock->now();
    const auto expired = [now](TimePoint sent) { return sent < now && now - sent > kPendingExpiry; };

    for (auto& d : s.direct) {
      if (now < d.next_probe) continue;
      const bool settled = !(d.needs_proof && !d.proven) && d.heard_recently(now);
      d.next_probe = now + (settled ? Duration(kProbeUsable) : Duration(kProbeUnusable));
      if (d.needs_proof) {
        proto::Nonce nonce{};
        // next_probe has already moved on, so a failed random draw waits for the next interval
        // instead of being retried every round.
        if (!crypto::os_random(nonce)) continue;
        // Dropping expired entries before adding one bounds the list for a path that never
        // answers.
        std::erase_if(d.pending_challenges, [&](const auto& c) { return expired(c.second); });
        d.pending_challenges.emplace_back(nonce, now);
        out.emplace_back(d.address, proto::encode_lan_auth_frame(proto::LanChallenge{nonce, p.tag}));
      } else {
        proto::ProbeId id{};
        if (!crypto::os_random(id)) continue;
        std::erase_if(d.pending_probes, [&](const auto& c) { return expired(c.second); });
        d.pending_probes.emplace_back(id, now);
        out.emplace_back(d.address, proto::encode_path_probe(proto::kPathProbe, id, p.tag));
      }
    }

    // Relays wait during the first relay_delay or while a LAN path is active, but only if direct
    // paths are allowed and relay_now is off. lan_active comes from the previous round, so relay
    // traffic resumes one round after the LAN path is lost.
    const bool too_early = s.lan_active || now - p.start_time < p.options.relay_delay;
    const bool relays_allowed = !(p.options.allow_direct && !p.options.relay_now && too_early);

    if (relays_allowed && s.relay) {
      auto& r = *s.relay;
      // Makes the next message a register frame with the token instead of a ping.
      if (r.registered && r.last_heard && *r.last_heard < now && now - *r.last_heard > kRegistrationLost) {
        r.registered = false;
      }
      if (now >= r.next_send) {
        // Set once per relay; relay_failover() counts silence from here if the relay never
        // answers.
        if (!r.first_attempt) r.first_attempt = now;
        r.next_send = now + kRelaySend;
        if (!r.ping_sent) r.ping_sent = now;
        out.emplace_back(r.target.udp, r.registered ? proto::encode_relay_ping(p.options.session_id, p.options.role)
                                                    : proto::encode_relay_register(p.options.session_id, p.options.role,
                                                                                   r.target.token));
      }
    }

    // Runs before the TCP step and select_path(), so both already see a new relay.
    if (relays_allowed) p.relay_failover(now, events);

    if (relays_allowed && s.tcp && s.relay) {
      auto& t = *s.tcp;
      if (s.relay->registered) {
        // A registration restarts the count, so TCP starts only after kTcpStart without one.
        t.unregistered_since.reset();
      } else if (!t.unregistered_since) {
        t.unregistered_since = now;
      }
      if (!t.started && t.unregistered_since && now - *t.unregistered_since >= kTcpStart) {
        t.started = true;
        spawn =
            TcpRelayInputs{t.target, s.relay->target.token, p.options.session_id, p.options.role, s.relay_generation};
      }
    }

    p.select_path(now, events);
  }
  for (const auto& [to, bytes] : out) udp_io::send_to(p.fd, to, bytes);
  if (spawn) spawn_tcp_relay(shared_from_this(), std::move(*spawn));
  for (const auto& e : events) p.emit(e);
}

// Replaces the current relay with the next in the list if it is silent (nothing heard over UDP or
// TCP) or stalled (it carries the active path, but data that once flowed has stopped). The caller
// holds p.mutex.
bool PathManager::Private::relay_failover(TimePoint now, std::vector<PathEvent>& events) {
  auto& s = state;
  if (s.relays.size() < 2 || !s.relay || !s.relay->first_attempt) return false;
  const auto& r = *s.relay;
  TimePoint last = *r.first_attempt;
  if (r.last_heard) last = std::max(last, *r.last_heard);
  if (s.tcp && s.tcp->last_heard) last = std::max(last, *s.tcp->last_heard);
  const Duration quiet_limit = (s.tcp && !r.answered_once) ? Duration(kSilentWithTcp) : Duration(kSilent);
  const bool silent = last <= now && now - last >= quiet_limit;
  const bool on_relay = std::holds_alternative<PathKind::RelayUdp>(s.active.value) ||
                        std::holds_alternative<PathKind::RelayTcp>(s.active.value);
  // The limit doubles with each stall up to eight times the base: counts 0, 1, 2 and 3 give
  // factors 1, 2, 4 and 8, and 5 still gives 8. A peer with nothing to send thus causes fewer and
  // fewer switches.
  const Duration stall_limit = kStallBase * (1 << std::min<std::uint32_t>(s.stall_count, 3));
  const bool stalled =
      on_relay && r.data_seen && r.last_data && *r.last_data <= now && now - *r.last_data >= stall_limit;
  if (!silent && !stalled) return false;

  const auto it =
      std::find_if(s.relays.begin(), s.relays.end(), [&](const RelayTarget& t) { return t.udp == r.target.udp; });
  // Wraps around: with three relays, index 2 leads to (2 + 1) % 3 = 0. A relay no longer in the
  // list also leads to 0.
  const std::size_t next =
      it == s.relays.end() ? 0 : (static_cast<std::size_t>(it - s.relays.begin()) + 1) % s.relays.size();
  if (s.relays[next].udp == r.target.udp) return false;

  PathEvent e;
  e.kind = PathEvent::Kind::relay_failover;
  // r refers to the relay being replaced, so its text is taken before s.relay is overwritten.
  e.from = endpoint_text(r.target.udp);
  e.to = endpoint_text(s.relays[next].udp);
  e.silent = silent;
  e.stalled = stalled;
  events.push_back(std::move(e));
  ++s.relay_generation;
  if (stalled) ++s.stall_count;

  const RelayTarget target = s.relays[next];
  if (s.tcp && s.tcp->outbound) s.tcp->outbound->close();  // ends the old connection's writer
  CurrentRelay fresh;
  fresh.target = target;
  fresh.next_send = now;
  s.relay = std::move(fresh);
  s.tcp.reset();
  if (target.tcp) {
    TcpRelayState t;
    t.target = *target.tcp;
    t.generation = s.relay_generation;
    s.tcp = std::move(t);
  }
  // select_path() runs next in the same round and reports a path change even if it settles on the
  // same kind as before.
  s.active = PathKind{};
  return true;
}

// Takes the best usable direct path, else the UDP relay, else the TCP relay; with none usable,
// next keeps its default kind. The caller holds p.mutex.
void PathManager::Private::select_path(TimePoint now, std::vector<PathEvent>& events) {
  auto& s = state;
  const auto key_less = [](const DirectPath& a, const DirectPath& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (!a.rtt || !b.rtt) return !a.rtt && b.rtt.has_value();  // unknown sorts first
    return *a.rtt < *b.rtt;
  };
  const DirectPath* best = nullptr;
  for (const auto& d : s.direct) {
    if (!d.usable(now)) continue;
    // With round-trip times of 20, 12 and 12 ms in one class, the second path replaces the first
    // and the third replaces the second.
    if (!best || !key_less(*best, d)) best = &d;  // a tie goes to the later path
  }
  // A stamp later than now counts as recent too.
  const auto recent = [now](const std::optional<TimePoint>& t) { return t && (*t > now || now - *t < kRelayUsable); };
  const bool udp_usable = s.relay && s.relay->registered && recent(s.relay->last_heard);
  const bool tcp_usable = s.tcp && s.tcp->outbound && s.tcp->connected && recent(s.tcp->last_heard);

  PathKind next;
  if (best) {
    next.value = PathKind::Direct{best->address};
    s.lan_active = best->cls == PathClass::lan;
  } else {
    s.lan_active = false;
    if (udp_usable) {
      next.value = PathKind::RelayUdp{};
    } else if (tcp_usable) {
      next.value = PathKind::RelayTcp{};
    }
  }
  if (next != s.active) {
    PathEvent e;
    e.kind = PathEvent::Kind::path_change;
    e.from = to_string(s.active);
    e.to = to_string(next);
    events.push_back(std::move(e));
    s.active = next;
  }

  PathStatus st;
  st.direct_usable = best != nullptr;
  // Reported whichever path is active, so a receiver can tell that a relay stands ready behind a
  // direct path.
  st.relay_usable = udp_usable || tcp_usable;
  if (best) {
    st.rtt = best->rtt;
    st.remote = best->address;
    st.is_lan = best->cls == PathClass::lan;
    st.category = st.is_lan ? PathCategory::lan : PathCategory::direct;
  } else if (std::holds_alternative<PathKind::RelayUdp>(s.active.value)) {
    st.rtt = s.relay->rtt;
    st.remote = s.relay->target.udp;
    st.category = PathCategory::relay;
  } else if (std::holds_alternative<PathKind::RelayTcp>(s.active.value)) {
    // The status holds a UDP endpoint, so the TCP address and port are copied into one. No
    // round-trip time is set for this path.
    st.remote = UdpEndpoint(s.tcp->target.address.address(), s.tcp->target.address.port());
    st.over_tcp = true;
    st.category = PathCategory::relay;
  }
  // Takes the status lock while p.mutex is held, so p.mutex must not be taken by code that holds
  // the status lock.
  status->publish(st);
}

}  // namespace tw::transport
