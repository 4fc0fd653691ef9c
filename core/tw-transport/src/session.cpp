/*
 * Sets up a peer-to-peer QUIC session over UDP and makes both sides prove their Ed25519 keys
 * before a connection is handed out. Binding opens the socket, gathers local candidates, gives the
 * socket to a path manager and builds a QUIC endpoint on the manager's own socket. The host then
 * accepts, checks the peer's key and writes a short acknowledgement; the viewer waits for a path,
 * connects, checks the key and reads that acknowledgement under a timeout. Both roles share the
 * state in Impl, which must have its manager and endpoint before any of these calls. The closing
 * helpers read the peer's key and export channel-binding bytes for a connection.
 */
#include "tw/transport/session.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/common/labels.hpp"
#include "tw/nat/candidates.hpp"
#include "tw/nat/stun.hpp"
#include "tw/transport/path_socket.hpp"

namespace tw::transport {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Fills in just the identity, role, session id and peer key; the other options keep their defaults
// and are set by the caller afterwards.
TransportOptions TransportOptions::make(std::shared_ptr<const crypto::SigningKey> identity, proto::Role role,
                                        const proto::SessionId& session_id, const crypto::Ed25519PublicKey& peer_key) {
  TransportOptions o;
  o.identity = std::move(identity);
  o.role = role;
  o.session_id = session_id;
  o.peer_key = peer_key;
  return o;
}

struct TransportSession::Impl {
  asio::any_io_executor ex;
  TransportOptions options;
  std::vector<udp::endpoint> local_candidates;
  std::shared_ptr<PathManager> manager;
  std::shared_ptr<QuicEndpoint> endpoint;
};

TransportSession::TransportSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The endpoint closes first because it runs on the manager's socket: stopping the manager first
// would take the path away before the close is issued.
TransportSession::~TransportSession() {
  if (impl_->endpoint) impl_->endpoint->close();
  if (impl_->manager) impl_->manager->stop();
}

asio::awaitable<Result<std::unique_ptr<TransportSession>>> TransportSession::bind(asio::any_io_executor executor,
                                                                                  TransportOptions options) {
  // Checked up front because the TLS setup below dereferences the identity.
  if (!options.identity) co_return fail("no device key");
  auto impl = std::make_unique<Impl>();
  impl->ex = executor;

  boost::system::error_code ec;
  udp::socket socket(executor);
  socket.open(options.bind.protocol(), ec);
  // Binding is skipped when opening failed, so ec still holds the first error when it is tested.
  if (!ec) socket.bind(options.bind, ec);
  if (ec) co_return fail(Error(ec.message()).context("bind udp"));
  // Read back from the socket because binding to port 0 lets the system choose the port, and the
  // candidates need the real one.
  const udp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  if (options.allow_direct) {
    for (const auto& c : nat::local_candidates(local.port(), options.loopback_candidates))
      if (c.address().is_v4() == local.address().is_v4()) impl->local_candidates.push_back(c);
    // Runs before the socket is moved into the manager, so the query uses the same local port as
    // the session.
    co_await nat::gather_stun_candidate(socket, options.stun_servers, impl->local_candidates);
  }

  PathOptions po;
  po.session_id = options.session_id;
  po.role = options.role;
  po.identity = options.identity;
  po.peer_key = options.peer_key;
  po.relays = options.relays;
  po.initial_relay = options.initial_relay;
  po.relay_delay = options.relay_delay;
  po.relay_now = options.relay_now;
  po.allow_direct = options.allow_direct;
  po.on_event = options.on_path_event;
  impl->manager = PathManager::create(std::move(socket), std::move(po));
  impl->manager->start();

  // The host takes the TLS server side and the viewer the client side; both present their own
  // identity and expect the peer's key.
  auto tls = options.role == proto::Role::host ? server_tls_config(*options.identity, options.peer_key)
                                               : client_tls_config(*options.identity, options.peer_key);
  if (!tls) {
    // The manager is already running, and no TransportSession exists yet whose destructor would
    // stop it, so each failure from here on stops it by hand.
    impl->manager->stop();
    co_return fail(tls.error().error());
  }
  auto endpoint =
      QuicEndpoint::create(executor, impl->manager->socket(), std::move(*tls), options.quic, options.diagnostic);
  if (!endpoint) {
    impl->manager->stop();
    co_return fail(endpoint.error());
  }
  impl->endpoint = std::move(*endpoint);
  // Moved last, since the TLS and endpoint setup above still read from options.
  impl->options = std::move(options);
  co_return std::make_unique<TransportSession>(std::move(impl));
}

std::vector<udp::endpoint> TransportSession::local_candidates() const { return impl_->local_candidates; }

void TransportSession::add_remote_candidates(std::span<const udp::endpoint> addresses) {
  impl_->manager->add_remote_candidates(addresses);
}

PathStatus TransportSession::path_status() const { return impl_->manager->path_status(); }
std::shared_ptr<PathManager> TransportSession::path_manager() const { return impl_->manager; }
// The reference points into the session's own options, so it must not outlive the session.
const crypto::Ed25519PublicKey& TransportSession::peer_key() const { return impl_->options.peer_key; }
proto::Role TransportSession::role() const { return impl_->options.role; }

namespace {

// The viewer ended the connection before it was acknowledged: it gave up waiting (closed with
// code 2, or went silent), which ends that attempt and not the host's accept.
bool viewer_gave_up(const Connection& c) {
  const auto info = c.close_info();
  // A connection that is still open has no close info and counts as not given up, so a stream
  // error on it ends the accept. So does a close made on this side.
  return info && info->origin != CloseInfo::Origin::local;
}

}  // namespace

// Loops until one viewer has passed the identity check and been sent the acknowledgement. A viewer
// that leaves in between is reported and skipped; other errors are returned to the caller.
asio::awaitable<Result<std::shared_ptr<Connection>>> TransportSession::accept() {
  if (impl_->options.role != proto::Role::host) co_return fail("accept() is for the host");
  const auto skip = [this](const Connection& c) {
    // Dereferences the close info unchecked, so call it after viewer_gave_up has returned true.
    if (impl_->options.diagnostic) impl_->options.diagnostic("rejected incoming connection: " + c.close_info()->text());
  };
  for (;;) {
    // failed handshakes are logged inside and skipped
    auto conn = co_await impl_->endpoint->accept();
    if (!conn) co_return fail(conn.error());
    auto& c = **conn;
    if (auto r = check_peer_identity(impl_->options.peer_key, c); !r) co_return fail(r.error());
    auto ack_stream = co_await c.open_uni();
    if (!ack_stream) {
      if (viewer_gave_up(c)) {
        skip(c);
        continue;
      }
      co_return fail(ack_stream.error());
    }
    const auto* ack = reinterpret_cast<const std::uint8_t*>(labels::kHostAck.data());
    auto written = co_await (*ack_stream)->write_all(std::span(ack, labels::kHostAck.size()));
    if (!written) {
      if (viewer_gave_up(c)) {
        skip(c);
        continue;
      }
      co_return fail(written.error().text);
    }
    co_await (*ack_stream)->finish();
    co_return *conn;
  }
}

namespace {

// Until the path manager reports a usable path, it stops, or the time is up.
asio::awaitable<void> wait_for_path(PathStatusReceiver& status) {
  // Tests the current status before waiting, so a path that is already usable returns without
  // suspending.
  while (!status.current().usable()) {
    const bool more = co_await status.changed();
    if (!more) co_return;
  }
  co_return;
}

// Expects the host's first unidirectional stream to begin with the acknowledgement bytes. Failures
// carry the same context, so the caller sees that the host refused or left, with the cause
// beneath.
asio::awaitable<Result<void>> read_ack(Connection& conn) {
  auto stream = co_await conn.accept_uni();
  if (!stream) co_return fail(stream.error().context("host did not accept this device"));
  std::array<std::uint8_t, 4> got{};
  auto r = co_await (*stream)->read_exact(got);
  if (!r) co_return fail(Error(r.error().text).context("host did not accept this device"));
  if (!std::equal(got.begin(), got.end(), labels::kHostAck.begin()))
    co_return fail(Error("bad acknowledgement").context("host did not accept this device"));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> TransportSession::connect() {
  auto& o = impl_->options;
  if (o.role != proto::Role::viewer) co_return fail("connect() is for the viewer");
  {
    // The attempt starts even without a usable path: the path socket sends on every path until
    // one is chosen.
    auto status = impl_->manager->subscribe();
    asio::steady_timer timer(impl_->ex);
    timer.expires_after(o.path_wait);
    // The coroutine holds status by reference, so status has to live until the combined wait below
    // is over.
    auto waiting = wait_for_path(status);
    // as_tuple turns the timer's cancellation into a value instead of an exception when the path
    // wins the race.
    auto timeout = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await (std::move(waiting) || std::move(timeout));
  }
  auto conn = co_await impl_->endpoint->connect();
  if (!conn) co_return fail(conn.error().context("quic handshake"));
  auto& c = **conn;
  if (auto r = check_peer_identity(o.peer_key, c); !r) co_return fail(r.error());

  asio::steady_timer timer(impl_->ex);
  timer.expires_after(o.ack_timeout);
  auto reading = read_ack(c);
  auto timeout = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(reading) || std::move(timeout));
  // Index 0 is read_ack and index 1 the timer. A failed read also finishes as index 0, so its
  // error is looked at separately below.
  if (outcome.index() == 1) {
    // The host sees this as a close by its peer, which viewer_gave_up recognises, and goes on
    // accepting.
    c.close(kCloseNoAcknowledgement, kReasonNoAcknowledgement);
    co_return fail("host did not acknowledge the connection");
  }
  auto& acked = std::get<0>(outcome);
  if (!acked) co_return fail(acked.error());
  co_return *conn;
}

Result<crypto::Ed25519PublicKey> peer_identity_key(const Connection& connection) {
  const auto chain = connection.peer_identity();
  if (!chain) return fail(chain.error());
  // front() needs a non-empty chain, which peer_identity ensures by failing on an empty one. The
  // first certificate is the peer's own.
  auto key = ed25519_key_from_cert(chain->front());
  if (!key) return fail("peer certificate has no Ed25519 key");
  return *key;
}

// Closes the connection when the key differs from the expected one, so a caller need only pass the
// error on. If no key can be read at all, the connection is left open.
Result<void> check_peer_identity(const crypto::Ed25519PublicKey& expected, Connection& connection) {
  auto key = peer_identity_key(connection);
  if (!key) return fail(key.error());
  if (*key != expected) {
    connection.close(kCloseIdentityMismatch, kReasonIdentityMismatch);
    return fail("peer identity mismatch");
  }
  return {};
}

Result<void> check_peer_identity(const TransportSession& session, Connection& connection) {
  return check_peer_identity(session.peer_key(), connection);
}

// Both ends derive the same 32 bytes from the TLS session, so the value can tie a higher-level
// exchange to this very connection.
Result<std::array<std::uint8_t, 32>> export_channel_binding(const Connection& connection) {
  auto bytes = connection.export_keying_material(labels::kExporter, {}, 32);
  if (!bytes || bytes->size() != 32) return fail("keying material export failed");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace tw::transport
