/*
 * Pairs two peers under a 16-byte session id and passes data frames between them, whichever of UDP
 * or TLS over TCP each one uses. Datagrams and length-prefixed TCP frames both end in handle(),
 * which answers probes, registers a peer on its hello, and then takes pings and data only from the
 * registered address or connection. The loops and the session table share one strand and so need
 * no locks, while flags and counters reached by outside callers are atomic. Sockets are bound
 * before their loops are spawned, and stop() closes them to end those loops.
 */
#include "tw/relay/relay.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <span>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tw::relay {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Bytes = std::vector<std::uint8_t>;
using SessionKey = std::array<std::uint8_t, 16>;

namespace {

constexpr std::uint8_t kHello = 0xF1, kData = 0xF2, kPing = 0xF3, kPong = 0xF4, kStatus = 0xF5, kProbe = 0xF6,
                       kProbeReply = 0xF7;
// One byte of kind, 16 of session id and one of role: 1 + 16 + 1 = 18.
constexpr std::size_t kHeader = 18;
// Pauses after a failed accept (out of descriptors, say): doubled on each failure in a row.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(100);
constexpr auto kAcceptPauseMax = std::chrono::seconds(1);

using TimePoint = Clock::TimePoint;

// A TLS stream allows one asynchronous write at a time, so send() only queues frames and a single
// write_loop() empties the queue. Shared ownership keeps the object alive while a coroutine still
// uses it.
struct TcpConn : std::enable_shared_from_this<TcpConn> {
  TcpConn(ip::tcp::socket s, asio::ssl::context& ctx, TimePoint now) : stream(std::move(s), ctx), heard(now) {}
  asio::ssl::stream<ip::tcp::socket> stream;
  std::deque<Bytes> out;
  bool writing = false;
  bool closed = false;
  TimePoint heard;  ///< when it last sent a frame (or connected)

  // Frames travel behind a two-byte length, high byte first, so 65535 bytes is the most that fits;
  // longer ones are not sent. A frame of 300 bytes starts with 1 and 44.
  void send(std::span<const std::uint8_t> frame) {
    if (closed || frame.size() > 65535) return;
    Bytes b;
    b.reserve(frame.size() + 2);
    b.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(frame.size()));
    b.insert(b.end(), frame.begin(), frame.end());
    out.push_back(std::move(b));
    // The flag stays set until the running loop finds the queue empty, so frames added meanwhile
    // are picked up by that loop and no second one starts.
    if (!writing) {
      writing = true;
      asio::co_spawn(stream.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
  }
  static asio::awaitable<void> write_loop(std::shared_ptr<TcpConn> self) {
    while (!self->out.empty() && !self->closed) {
      // Moved into a local so the bytes stay in place until the write completes, whatever send()
      // does to the queue.
      const Bytes b = std::move(self->out.front());
      self->out.pop_front();
      auto [ec, n] = co_await asio::async_write(self->stream, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->close();
        break;
      }
    }
    self->writing = false;
  }
  // Operations still pending on the socket finish with an error, which is how the reading and
  // writing coroutines learn of it. Later calls do nothing.
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    stream.lowest_layer().shutdown(ip::tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
  }
};

// One side of a session, reached by UDP or by TCP but not both, because a hello resets the entry
// before filling it. The weak pointer lets a connection end without the table keeping it alive,
// and an expired one counts as unregistered.
struct PeerRef {
  std::optional<ip::udp::endpoint> udp;
  std::weak_ptr<TcpConn> tcp;
  TimePoint heard{};
  bool registered() const { return udp || !tcp.expired(); }
};

struct Source {
  std::optional<ip::udp::endpoint> udp;
  std::shared_ptr<TcpConn> tcp;
  // A TCP sender must be the very connection that registered, and a UDP sender must have the same
  // address and port. A peer whose port moves from 5000 to 5001 has to send a new hello.
  bool matches(const PeerRef& p) const {
    if (tcp) return p.tcp.lock() == tcp;
    return p.udp && udp && *p.udp == *udp && p.tcp.expired();
  }
};

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, RelayConfig c)
      : strand(asio::make_strand(ex)),
        udp(strand),
        acceptor(strand),
        tls(asio::ssl::context::tls_server),
        config(std::move(c)) {}

  // Declared before the sockets and the timer, which are built from it: members are initialised in
  // order of declaration.
  asio::strand<asio::any_io_executor> strand;
  ip::udp::socket udp;
  ip::tcp::acceptor acceptor;
  asio::ssl::context tls;
  RelayConfig config;
  bool serve_tcp = false;
  // Index 0 holds role 1 and index 1 holds role 2.
  std::map<SessionKey, std::array<PeerRef, 2>> sessions;
  // Holds connections from the moment of accept, registered or not, so that sweeps and stop() can
  // reach those that never sent a hello.
  std::vector<std::weak_ptr<TcpConn>> conns;
  TimePoint last_sweep{};
  asio::steady_timer sweep_timer{strand};
  std::atomic<bool> silent{false};
  std::atomic<bool> udp_blocked{false};
  std::atomic<bool> tcp_hang_up{false};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> hellos{0}, pings{0}, forwarded{0}, probes{0}, tcp_connections{0}, session_count{0},
      accept_errors{0};

  // Often enough that nothing idle outlives its time by much.
  std::chrono::nanoseconds sweep_every() const {
    // The default idle time of 30 s gives a sweep every 7.5 s. The floor of 1 ms keeps a tiny idle
    // time from turning sweep_loop() into a busy loop.
    return std::max<std::chrono::nanoseconds>(config.idle_timeout / 4, std::chrono::milliseconds(1));
  }

  // Forgets registrations and closes TCP connections that have been silent for the idle time.
  void sweep(TimePoint now) {
    last_sweep = now;
    const auto stale = [&](TimePoint heard) { return now - heard >= config.idle_timeout; };
    for (auto it = sessions.begin(); it != sessions.end();) {
      for (auto& p : it->second) {
        // Each side ages by itself: a silent peer is forgotten while the other stays registered,
        // and the session goes only when both are gone.
        if (p.registered() && stale(p.heard)) p = PeerRef{};
      }
      if (!it->second[0].registered() && !it->second[1].registered()) {
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    session_count = sessions.size();
    std::erase_if(conns, [&](const std::weak_ptr<TcpConn>& weak) {
      auto c = weak.lock();
      if (!c || c->closed) return true;
      // The entry stays for now; a later sweep removes it, once the connection is marked closed or
      // is gone.
      if (stale(c->heard)) c->close();
      return false;
    });
  }

  // Also called for incoming frames and accepts, so a configured clock that jumps ahead takes
  // effect with the next traffic, without waiting for the timer.
  void maybe_sweep() {
    const auto now = config.clock->now();
    if (now - last_sweep >= sweep_every()) sweep(now);
  }

  // Sweeps on the steady clock's beat too, so that silence alone ends what is idle.
  static asio::awaitable<void> sweep_loop(std::shared_ptr<Impl> self) {
    while (!self->stopped) {
      self->sweep_timer.expires_after(self->sweep_every());
      auto [ec] = co_await self->sweep_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || self->stopped) co_return;
      self->maybe_sweep();
    }
  }

  // TCP frames are queued behind earlier ones. A UDP send error is ignored, as the datagram could
  // be lost on the way anyway.
  void reply(const Source& to, std::span<const std::uint8_t> frame) {
    if (to.tcp) {
      to.tcp->send(frame);
    } else if (to.udp) {
      boost::system::error_code ec;
      udp.send_to(asio::buffer(frame.data(), frame.size()), *to.udp, 0, ec);
    }
  }

  void handle(std::span<const std::uint8_t> f, const Source& from) {
    if (silent || f.empty()) return;
    maybe_sweep();
    const std::uint8_t kind = f[0];
    // Needs no session or token: the eight bytes after the kind go back unchanged, so the sender
    // can match the reply to its probe.
    if (kind == kProbe && f.size() == 9) {
      ++probes;
      Bytes r(f.begin(), f.end());
      r[0] = kProbeReply;
      reply(from, r);
      return;
    }
    // The length is checked before the role and session id are read. Malformed frames get no
    // answer.
    if ((kind != kHello && kind != kData && kind != kPing) || f.size() < kHeader) return;
    const std::uint8_t role = f[17];
    // The role becomes an array index below, so other values must stop here.
    if (role != 1 && role != 2) return;
    SessionKey sid;
    std::copy_n(f.begin() + 1, 16, sid.begin());
    const auto status = [&](std::uint8_t code) { reply(from, Bytes{kStatus, code}); };
    // Only a hello makes an entry: frames for sessions nobody registered cost nothing to keep.
    auto found = sessions.find(sid);
    if (found == sessions.end()) {
      if (kind != kHello) {
        status(kStatusNotRegistered);
        return;
      }
      // Checked before the entry is made, so a refused hello leaves nothing in the table.
      if (!token_accepted(f)) {
        ++hellos;
        status(kStatusBadToken);
        return;
      }
      found = sessions.emplace(sid, std::array<PeerRef, 2>{}).first;
      session_count = sessions.size();
    }
    auto& pair = found->second;
    // Role 1 gives self = pair[0] and other = pair[1]; role 2 gives self = pair[1] and other =
    // pair[0].
    auto& self = pair[role - 1];
    auto& other = pair[2 - role];
    // Returns the sender's own header with the kind changed, plus one byte that is 1 when the
    // other side is registered: 19 bytes in all.
    const auto pong = [&] {
      Bytes p(f.begin(), f.begin() + kHeader);
      p[0] = kPong;
      p.push_back((other.udp || !other.tcp.expired()) ? 1 : 0);
      reply(from, p);
    };
    const auto now = config.clock->now();
    if (kind == kHello) {
      ++hellos;
      // Covers hellos for a session that already exists; a bad token leaves the current
      // registration untouched.
      if (!token_accepted(f)) {
        status(kStatusBadToken);
        return;
      }
      // The latest hello wins. Clearing both fields first means a peer moving from TCP to UDP
      // leaves no old connection behind to receive its data.
      self = PeerRef{};
      if (from.tcp) {
        self.tcp = from.tcp;
      } else {
        self.udp = from.udp;
      }
      self.heard = now;
      pong();
      return;
    }
    if (!from.matches(self)) {
      status(kStatusNotRegistered);
      return;
    }
    // Only frames from the registered sender get this far, so others cannot keep the registration
    // fresh.
    self.heard = now;
    if (kind == kPing) {
      ++pings;
      pong();
      return;
    }
    // Relay data: forwarded as it came, with the sender's id and role. Counted before it leaves,
    // as every other counter is, so that whoever has received it also sees it counted.
    if (auto conn = other.tcp.lock()) {
      ++forwarded;
      conn->send(f);
    } else if (other.udp) {
      ++forwarded;
      boost::system::error_code ec;
      udp.send_to(asio::buffer(f.data(), f.size()), *other.udp, 0, ec);
    }
  }

  // The token is whatever follows the 18-byte header and must match a configured one exactly. The
  // caller has to ensure the header is complete, as handle() does.
  bool token_accepted(std::span<const std::uint8_t> hello) const {
    const std::string token(hello.begin() + kHeader, hello.end());
    return config.tokens.empty() || std::find(config.tokens.begin(), config.tokens.end(), token) != config.tokens.end();
  }

  // Compares connections, so a peer that has since registered by another path keeps its newer
  // entry. Sessions left empty stay until the next sweep erases them.
  void forget(const std::shared_ptr<TcpConn>& conn) {
    for (auto& [sid, pair] : sessions) {
      for (auto& p : pair) {
        if (p.tcp.lock() == conn) p = PeerRef{};
      }
    }
  }

  static asio::awaitable<void> udp_loop(std::shared_ptr<Impl> self) {
    std::array<std::uint8_t, 65536> buf{};
    while (!self->stopped) {
      ip::udp::endpoint from;
      auto [ec, n] =
          co_await self->udp.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // These two mean the socket was closed, which is how stop() ends the loop.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;  // an ICMP error for an earlier send
      }
      if (self->udp_blocked) continue;
      Source src;
      src.udp = from;
      self->handle(std::span(buf.data(), n), src);
    }
  }

  static asio::awaitable<void> tcp_peer(std::shared_ptr<Impl> self, std::shared_ptr<TcpConn> conn) {
    // A peer that never finishes its handshake does not keep its descriptor.
    auto deadline = std::make_shared<asio::steady_timer>(self->strand, self->config.handshake_timeout);
    // The weak pointer keeps the timer from prolonging the connection's life. Closing the socket
    // makes the pending handshake fail, while cancelling the timer arrives here as an error and
    // closes nothing.
    deadline->async_wait([weak = std::weak_ptr<TcpConn>(conn)](const boost::system::error_code& ec) {
      if (auto c = weak.lock(); c && !ec) c->close();
    });
    auto [hs] =
        co_await conn->stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    deadline->cancel();
    if (!hs && !conn->closed) {
      Bytes frame;
      for (;;) {
        std::array<std::uint8_t, 2> len{};
        auto [e1, n1] = co_await asio::async_read(conn->stream, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
        if (e1) break;
        // High byte first, as in send(): 1 and 44 give 256 + 44 = 300. A length of zero gives an
        // empty frame, which handle() ignores.
        frame.resize(std::size_t{len[0]} << 8 | len[1]);
        auto [e2, n2] =
            co_await asio::async_read(conn->stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        if (e2) break;
        // Any complete frame counts as a sign of life for the connection, even one that handle()
        // then rejects; registrations keep their own time.
        conn->heard = self->config.clock->now();
        if (self->tcp_hang_up && !frame.empty() && frame[0] == kHello) {
          ++self->hellos;
          // Ends the sending side only and reads on until the peer closes: closing with bytes
          // unread would reset the connection instead of ending it.
          boost::system::error_code ignored;
          conn->stream.lowest_layer().shutdown(ip::tcp::socket::shutdown_send, ignored);
          std::array<std::uint8_t, 512> drain{};
          for (;;) {
            // Reads the TCP socket beneath the TLS layer, since the bytes are thrown away and need
            // no decrypting.
            auto [e, n] = co_await conn->stream.next_layer().async_read_some(asio::buffer(drain),
                                                                             asio::as_tuple(asio::use_awaitable));
            if (e) break;
          }
          break;
        }
        Source src;
        src.tcp = conn;
        self->handle(frame, src);
      }
    }
    // Failed handshakes, read errors and hang-ups all end here, so no registration keeps pointing
    // at a finished connection.
    self->forget(conn);
    conn->close();
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptPauseFirst);
    asio::steady_timer wait(self->strand);
    while (!self->stopped) {
      auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        // Out of descriptors or memory the waiting connection stays queued and the next accept
        // fails at once: pause instead of spinning, and try again.
        ++self->accept_errors;
        wait.expires_after(pause);
        auto [waited] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        if (waited) co_return;
        // Failures in a row wait 100, 200, 400 and 800 ms, then 1000 ms each time; one successful
        // accept goes back to 100.
        pause = std::min<std::chrono::milliseconds>(pause * 2, kAcceptPauseMax);
        continue;
      }
      pause = std::chrono::duration_cast<std::chrono::milliseconds>(kAcceptPauseFirst);
      if (self->silent) {
        continue;  // a silent relay accepts nothing: the socket closes here
      }
      boost::system::error_code ignored;
      socket.set_option(ip::tcp::no_delay(true), ignored);
      ++self->tcp_connections;
      auto conn = std::make_shared<TcpConn>(std::move(socket), self->tls, self->config.clock->now());
      // Recorded before the handshake starts, so stop() can close a connection that is still in
      // it.
      self->conns.push_back(conn);
      self->maybe_sweep();
      asio::co_spawn(self->strand, tcp_peer(self, conn), asio::detached);
    }
  }
};

RelayServer::RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayServer::~RelayServer() { stop(); }

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::any_io_executor executor, RelayConfig config) {
  auto impl = std::make_shared<Impl>(executor, std::move(config));
  boost::system::error_code ec;
  // Each step runs only if the one before it succeeded, so ec still holds the first error when it
  // is tested.
  impl->udp.open(impl->config.udp.protocol(), ec);
  if (!ec) impl->udp.bind(impl->config.udp, ec);
  if (ec) return fail("bind udp: " + ec.message());
  if (!impl->config.cert_pem.empty()) {
    // Older versions are refused with a protocol-version alert, not a failure deeper in.
    SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);
    impl->tls.use_certificate_chain(asio::buffer(impl->config.cert_pem), ec);
    // The key goes in after the certificate, and both before the acceptor opens, so bad
    // credentials fail the start before TCP is listening.
    if (!ec) impl->tls.use_private_key(asio::buffer(impl->config.key_pem), asio::ssl::context::pem, ec);
    if (ec) return fail("relay certificate: " + ec.message());
    impl->acceptor.open(impl->config.tcp.protocol(), ec);
    if (!ec) impl->acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(impl->config.tcp, ec);
    if (!ec) impl->acceptor.listen(64, ec);
    if (ec) return fail("bind tcp: " + ec.message());
    impl->serve_tcp = true;
    asio::co_spawn(impl->strand, Impl::accept_loop(impl), asio::detached);
  }
  asio::co_spawn(impl->strand, Impl::udp_loop(impl), asio::detached);
  impl->last_sweep = impl->config.clock->now();
  asio::co_spawn(impl->strand, Impl::sweep_loop(impl), asio::detached);
  return std::make_shared<RelayServer>(impl);
}

ip::udp::endpoint RelayServer::udp_endpoint() const {
  boost::system::error_code ec;
  return impl_->udp.local_endpoint(ec);
}

ip::tcp::endpoint RelayServer::tcp_endpoint() const {
  // The acceptor is never opened without a certificate; the default endpoint has port 0, which
  // callers can test for.
  if (!impl_->serve_tcp) return {};
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

// The three switches are atomic, so another thread may flip them while the relay runs; the loops
// read them again for later traffic.
void RelayServer::set_silent(bool silent) { impl_->silent = silent; }
void RelayServer::set_udp_blocked(bool blocked) { impl_->udp_blocked = blocked; }
void RelayServer::set_tcp_hang_up(bool hang_up) { impl_->tcp_hang_up = hang_up; }

void RelayServer::fail_tcp_peers(std::uint8_t code) {
  // Posted because the connection list and the send queues belong to the strand. The captured
  // pointer keeps them alive if the server object goes first.
  asio::post(impl_->strand, [impl = impl_, code] {
    for (auto& weak : impl->conns) {
      if (auto c = weak.lock()) c->send(Bytes{kStatus, code});
    }
  });
}

RelayCounters RelayServer::counters() const {
  // Values are matched by position with the fields of RelayCounters, so both orders must change
  // together. Each is loaded separately, not as one snapshot.
  return RelayCounters{impl_->hellos,          impl_->pings,         impl_->forwarded,    impl_->probes,
                       impl_->tcp_connections, impl_->session_count, impl_->accept_errors};
}

void RelayServer::stop() {
  // The exchange lets only the first caller through, so the destructor can call this again after
  // an explicit stop.
  if (impl_->stopped.exchange(true)) return;
  // Runs at once when the caller is already on the strand. Otherwise it is queued, and the sockets
  // may still be open when stop() returns.
  asio::dispatch(impl_->strand, [impl = impl_] {
    boost::system::error_code ec;
    impl->udp.close(ec);
    impl->acceptor.close(ec);
    // Without this, sweep_loop() would keep the state alive and the executor busy until its next
    // beat.
    impl->sweep_timer.cancel();
    for (auto& weak : impl->conns) {
      if (auto c = weak.lock()) c->close();
    }
    impl->sessions.clear();
    impl->session_count = 0;
  });
}

}  // namespace tw::relay
