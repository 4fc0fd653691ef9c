// The endpoint: routes packets from the socket to connections by connection id and creates a
// server connection for each new connection attempt.

#include <iostream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "quic_internal.hpp"

namespace tw::transport {

namespace asio = boost::asio;
using detail::ConnState;
using detail::EndpointState;

// The endpoint adds nothing to the defaults held in QuicConfig itself.
QuicConfig quic_transport_config() { return QuicConfig{}; }

namespace detail {

namespace {

// Upper limit on datagrams read before connections get to answer: with 150 waiting, the loop
// writes after 64, after 128 and again after the last 22.
constexpr std::size_t kReadBatch = 64;

// Also reports the real length, which differs by address family: on Linux 16 bytes for IPv4 and 28
// for IPv6.
void store(const asio::ip::udp::endpoint& ep, sockaddr_storage& ss, socklen_t& len) {
  std::memcpy(&ss, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

}  // namespace

EndpointState::EndpointState(asio::any_io_executor executor, std::shared_ptr<PacketSocket> sock,
                             std::shared_ptr<const PeerTls> t, QuicConfig cfg, DiagnosticSink d)
    : ex(std::move(executor)),
      socket(std::move(sock)),
      tls(std::move(t)),
      config(cfg),
      diagnostic(std::move(d)),
      notifier(ex),
      rejection_timer(ex) {}

// The result points into this object's own address fields, so it must not outlive the endpoint
// state. The casts only drop const, because the library's address struct holds non-const pointers.
ngtcp2_path EndpointState::path() const {
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local_addr));
  p.local.addrlen = local_len;
  p.remote.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote_addr));
  p.remote.addrlen = remote_len;
  return p;
}

void EndpointState::diag(std::string_view line) const {
  if (diagnostic) diagnostic(line);
  else std::cerr << line << '\n';
}

// Writes what the limiter lets through and, once lines are held back, arms a timer so their
// summary appears even if no further rejection comes. With a burst of 3, five rejections in one
// period give three lines at once and later one saying "2 more".
void EndpointState::reject(std::string_view cause) {
  for (const auto& line : rejections.offer(cause, Clock::now())) diag(line);
  const auto due = rejections.summary_due();
  // Setting a new expiry would cancel the wait already pending, so an armed timer is left alone.
  if (!due || rejection_timer_armed) return;
  rejection_timer_armed = true;
  rejection_timer.expires_at(*due);
  rejection_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the early return, so a later reject() can arm the timer again.
    self->rejection_timer_armed = false;
    if (ec || self->closed) return;
    if (auto summary = self->rejections.flush(Clock::now())) self->diag(*summary);
  });
}

// One connection can be stored under several ids, which is why close() looks for duplicates.
void EndpointState::route(const std::string& cid, const std::shared_ptr<ConnState>& conn) { routes[cid] = conn; }
void EndpointState::unroute(const std::string& cid) { routes.erase(cid); }

void EndpointState::start() {
  // The captured shared pointer keeps this state alive while the read loop runs, so dropping other
  // references does not end the loop; close() does.
  asio::co_spawn(
      ex, [self = shared_from_this()] { return self->read_loop(); },
      asio::bind_cancellation_slot(stop_reading.slot(), asio::detached));
}

asio::awaitable<void> EndpointState::read_loop() {
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::shared_ptr<ConnState>> touched;
  while (!closed) {
    co_await socket->wait_readable();
    // close() can run while the coroutine is suspended.
    if (closed) break;
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      auto r = socket->try_recv_view(buffer);
      // A receive error ends this batch only: connections already touched still answer, and the
      // loop waits again.
      if (!r) {
        diag("quic endpoint: " + r.error().text());
        break;
      }
      if (!*r) break;
      dispatch(**r, touched);
    }
    // Answer a whole batch at once: acknowledgements and data go out together.
    for (auto& c : touched) {
      c->write_packets();
      c->arm_timer();
    }
    touched.clear();
  }
}

void EndpointState::dispatch(std::span<const std::uint8_t> packet, std::vector<std::shared_ptr<ConnState>>& touched) {
  if (packet.empty()) return;  // the library asserts on an empty datagram; the network may send one
  ngtcp2_version_cid vc{};
  // Short-header packets do not carry the length of their connection id, so the fixed kCidLength
  // is passed in. What does not decode is dropped without an answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCidLength) != 0) return;
  const std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<ConnState> conn;
  if (auto it = routes.find(dcid); it != routes.end()) {
    conn = it->second;
  } else {
    // An unknown id can start a connection only on a server; a client drops the packet.
    if (tls->role() != TlsConfig::Role::server) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
    conn = std::make_shared<ConnState>(shared_from_this(), true);
    // Routes are added only after a successful init, so a refused attempt leaves nothing in the
    // table.
    if (auto r = conn->init_server(hd); !r) {
      reject(r.error().text());
      return;
    }
    for (const auto& cid : conn->cids) route(cid, conn);
  }
  conn->read_packet(packet);
  if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
}

void EndpointState::close() {
  if (closed) return;
  // Set first, so a nested call returns at once and resumed coroutines see it.
  closed = true;
  // Collected apart from the table, so a connection with several ids is closed once and an
  // unroute() made meanwhile cannot upset the iteration.
  std::vector<std::shared_ptr<ConnState>> conns;
  for (auto& [cid, c] : routes)
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
  for (auto& c : conns) {
    CloseInfo info{CloseInfo::Origin::local, true, 0, ""};
    c->close_with(compat::application_close(0, ""), std::move(info));
    c->finish();
  }
  routes.clear();
  accepted.clear();
  rejection_timer.cancel();
  // Emitted on the executor: emitted from outside it, the coroutine's cancellation handler posts a
  // pointer into its own state, which the read loop may free by ending first.
  asio::post(ex, [self = shared_from_this()] { self->stop_reading.emit(asio::cancellation_type::terminal); });
  // Wakes a waiting accept(), which then finds the endpoint closed.
  notifier.notify();
}

}  // namespace detail

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::create(asio::any_io_executor executor,
                                                           std::shared_ptr<PacketSocket> socket, TlsConfig tls,
                                                           QuicConfig config, DiagnosticSink diagnostic) {
  auto local = socket->local_addr();
  if (!local) return fail(local.error());
  auto peer_tls = detail::PeerTls::make(tls);
  if (!peer_tls) return fail(peer_tls.error());
  auto state =
      std::make_shared<EndpointState>(executor, std::move(socket), std::move(*peer_tls), config, std::move(diagnostic));
  // Both addresses must be in place before start(), because path() hands them to QUIC for every
  // connection.
  detail::store(*local, state->local_addr, state->local_len);
  detail::store(kVirtualPeer, state->remote_addr, state->remote_len);
  state->start();
  return std::make_shared<QuicEndpoint>(std::move(state));
}

QuicEndpoint::QuicEndpoint(std::shared_ptr<EndpointState> state) : state_(std::move(state)) {}
QuicEndpoint::~QuicEndpoint() { state_->close(); }

void QuicEndpoint::close() { state_->close(); }

asio::awaitable<Result<std::shared_ptr<Connection>>> QuicEndpoint::connect() {
  auto& ep = *state_;
  if (ep.closed) co_return fail("endpoint closed");
  if (ep.tls->role() != TlsConfig::Role::client) co_return fail("connect() needs client settings");
  auto conn = std::make_shared<ConnState>(state_, false);
  if (auto r = conn->init_client(); !r) co_return fail(r.error());
  // Routes go in before the first packet leaves, so the reply finds its connection.
  for (const auto& cid : conn->cids) ep.route(cid, conn);
  conn->write_packets();
  // A wake-up need not mean the handshake is over, so the phase is checked again each time.
  // Leaving it can also mean failure, which open() tells apart below.
  while (conn->phase == ConnState::Phase::handshake) {
    const bool cancelled_now = co_await conn->notifier.wait();
    if (cancelled_now) {
      conn->close_with(compat::application_close(0, ""), CloseInfo{CloseInfo::Origin::local, true, 0, "cancelled"});
      co_return fail("cancelled");
    }
  }
  if (!conn->open()) co_return fail(conn->connection_error().text);
  co_return std::make_shared<Connection>(conn);
}

asio::awaitable<Result<std::shared_ptr<Connection>>> QuicEndpoint::accept() {
  auto& ep = *state_;
  if (ep.tls->role() != TlsConfig::Role::server) co_return fail("accept() needs server settings");
  for (;;) {
    // Checked on each pass, since a wake-up may come from close() as well as from a new
    // connection.
    if (ep.closed) co_return fail("endpoint closed");
    if (!ep.accepted.empty()) {
      auto c = ep.accepted.front();
      ep.accepted.pop_front();
      // A viewer that gave up while it waited here (it closed, or fell silent) is no session.
      if (!c->open()) {
        // Going through reject() puts a run of dead connections under the same line limit as
        // refused attempts.
        ep.reject(c->close_info ? c->close_info->text() : std::string("closed"));
        continue;
      }
      co_return std::make_shared<Connection>(c);
    }
    const bool cancelled_now = co_await ep.notifier.wait();
    if (cancelled_now) co_return fail("cancelled");
  }
}

}  // namespace tw::transport
