// The relay over TCP with TLS: one task per relay of a session, reconnecting every second until
// the path manager fails over to another relay or stops.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "path_private.hpp"
#include "relay_tls.hpp"
#include "tw/proto/relayframe.hpp"

namespace tw::transport {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
using MaybeError = std::optional<std::string>;

namespace {

constexpr auto kConnectLimit = 5s;
constexpr auto kHandshakeLimit = 5s;
constexpr auto kRetryPause = 1s;
constexpr auto kPingEvery = 500ms;

bool valid_dns_name(const std::string& name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  if (!ec) return true;  // an address is a valid server name as well
  std::string_view n = name;
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty() || n.size() > 253) return false;
  bool all_digits_last = true;
  std::size_t start = 0;
  // The bound includes n.size() so that an empty last label is still seen: "a.." loses one dot,
  // and the second label of "a." starts at 2, the size, and is refused.
  while (start <= n.size()) {
    const std::size_t end = std::min(n.find('.', start), n.size());
    const auto label = n.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    all_digits_last = true;
    for (char c : label) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      if (!ok) return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_digits_last = false;
    }
    start = end + 1;
  }
  return !all_digits_last;
}

std::string read_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "early eof";
  return ec.message();
}

// The caller holds p.mutex. The tcp state may be dropped or replaced while a task waits, so the
// generation is compared again after a wait, before tcp is touched.
bool same_target(const PathManager::State& s, std::uint64_t generation) {
  return s.tcp && s.tcp->generation == generation;
}

asio::awaitable<MaybeError> pump_reader(PathManager::Private& p, TlsStream& stream, const TcpRelayInputs& in) {
  std::vector<std::uint8_t> frame;
  for (;;) {
    std::array<std::uint8_t, 2> len{};
    auto [ec1, n1] = co_await asio::async_read(stream, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
    if (ec1) co_return read_error_text(ec1);
    // High byte first: 0x01 0x2C gives 300. Two bytes limit a frame to 65535, so the resize needs
    // no further bound.
    frame.resize(std::size_t{len[0]} << 8 | len[1]);
    if (!frame.empty()) {
      auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
      if (ec2) co_return read_error_text(ec2);
    } else {
      continue;  // an empty frame is ignored
    }
    const auto parsed = proto::parse_relay_frame(frame);
    if (const auto* data = std::get_if<proto::RelayData>(&parsed)) {
      {
        std::lock_guard lock(p.mutex);
        if (!same_target(p.state, in.generation)) co_return std::string("relay changed");
        const auto now = p.clock->now();
        p.state.tcp->last_heard = now;
        // Data clears the stall count; a pong below refreshes last_heard and connected but leaves
        // the count alone.
        if (p.state.relay) {
          p.state.relay->data_seen = true;
          p.state.relay->last_data = now;
          p.state.stall_count = 0;
        }
      }
      p.push_inbound(data->payload);  // a full channel drops it; QUIC recovers
    } else if (std::holds_alternative<proto::RelayPong>(parsed)) {
      {
        std::lock_guard lock(p.mutex);
        if (same_target(p.state, in.generation)) {
          p.state.tcp->connected = true;
          p.state.tcp->last_heard = p.clock->now();
        }
      }
      p.notify();
    } else if (const auto* status = std::get_if<proto::RelayStatus>(&parsed)) {
      co_return "relay error " + std::to_string(status->code);
    }
  }
}

// A size above 65535 would lose its high bits in the two length bytes; data frames and the hello
// are measured against kMaxStreamFrame before they come here. Prefix and frame go out in one
// gathered write.
asio::awaitable<MaybeError> write_frame(TlsStream& stream, std::span<const std::uint8_t> frame) {
  const std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(frame.size() >> 8),
                                        static_cast<std::uint8_t>(frame.size())};
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(len), asio::buffer(frame.data(), frame.size())};
  auto [ec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// Pings and data frames leave through this one coroutine, so two writes never overlap on the
// stream, which a TLS stream does not allow.
asio::awaitable<MaybeError> pump_writer(TlsStream& stream, FrameQueue& queue, const TcpRelayInputs& in) {
  const auto ping = proto::encode_relay_ping(in.session_id, in.role);
  asio::steady_timer timer(stream.get_executor());
  // The first ping is due at once, so the pong that marks the relay connected need not wait half a
  // second.
  auto next_ping = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_ping);
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto take = queue.async_receive(asio::as_tuple(asio::use_awaitable));
    auto which = co_await (std::move(tick) || std::move(take));
    if (which.index() == 0) {
      // Counted from the last due time, not from now, so pings stay due at 0, 500 and 1000 ms. A
      // data frame leaves the due time as it is, and traffic does not postpone them.
      next_ping += kPingEvery;
      if (auto e = co_await write_frame(stream, ping)) co_return e;
      continue;
    }
    auto [ec, frame] = std::get<1>(std::move(which));
    if (ec) co_return std::nullopt;  // the queue was closed: a failover or the end of the attempt
    if (frame.size() > proto::kMaxStreamFrame) co_return std::string("frame too large");
    if (auto e = co_await write_frame(stream, frame)) co_return e;
  }
}

asio::awaitable<MaybeError> relay_stream_pump(PathManager::Private& p, TlsStream& stream, FrameQueue& queue,
                                              const TcpRelayInputs& in) {
  auto reader = pump_reader(p, stream, in);
  auto writer = pump_writer(stream, queue, in);
  // The end of either side ends the pump and cancels the other. A closed queue makes the writer
  // return no error, which the task takes as an end without an event.
  auto ended = co_await (std::move(reader) || std::move(writer));
  co_return ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
}

asio::awaitable<MaybeError> relay_attempt(PathManager::Private& p, const TcpRelayInputs& in) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer limit(executor);

  limit.expires_after(kConnectLimit);
  auto connect = socket.async_connect(in.target.address, asio::as_tuple(asio::use_awaitable));
  auto connect_limit = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  // With as_tuple a failed connect is a result, not an exception. The || operator waits on after
  // an exception, so a refused connection would otherwise surface as a timeout after 5 s.
  auto connected = co_await (std::move(connect) || std::move(connect_limit));
  if (connected.index() == 1) co_return std::string("connect timeout");
  if (auto [ec] = std::get<0>(connected); ec) co_return ec.message();

  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  if (!valid_dns_name(in.target.host)) co_return std::string("invalid dns name");
  if (!in.target.tls) co_return std::string("no tls settings");
  TlsStream stream(std::move(socket), in.target.tls->impl().context);
  boost::system::error_code not_ip;
  (void)asio::ip::make_address(in.target.host, not_ip);
  // The server name extension carries host names, not addresses; an address is still checked
  // against the certificate by the callback below.
  if (not_ip) SSL_set_tlsext_host_name(stream.native_handle(), in.target.host.c_str());
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(in.target.host));

  limit.expires_after(kHandshakeLimit);
  auto handshake = stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  auto handshake_limit = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto shaken = co_await (std::move(handshake) || std::move(handshake_limit));
  if (shaken.index() == 1) co_return std::string("tls timeout");
  if (auto [ec] = std::get<0>(shaken); ec) co_return ec.message();

  auto queue = std::make_shared<FrameQueue>(executor, kOutboundCapacity);
  {
    std::lock_guard lock(p.mutex);
    // The state may have changed during the connect and the handshake. Closing an older queue ends
    // a writer still waiting on it; connected stays false until a pong arrives.
    if (!same_target(p.state, in.generation)) co_return std::string("relay changed");
    if (p.state.tcp->outbound) p.state.tcp->outbound->close();
    p.state.tcp->outbound = queue;
    p.state.tcp->connected = false;
  }

  const auto hello = proto::encode_relay_register(in.session_id, in.role, in.token);
  if (hello.size() > proto::kMaxStreamFrame) co_return std::string("token too large");
  // The hello goes out before the pump starts, so frames put into the published queue in the
  // meantime wait there and follow it.
  if (auto e = co_await write_frame(stream, hello)) co_return e;

  // The local shared pointer keeps the queue alive for the pump even if the state drops its own.
  co_return co_await relay_stream_pump(p, stream, *queue, in);
}

// Both parameters are taken by value: they live in the coroutine's frame, so the manager and the
// inputs outlast the waits and the references handed to relay_attempt stay valid.
asio::awaitable<void> tcp_relay_task(std::shared_ptr<PathManager> self, TcpRelayInputs in) {
  auto& p = PathAccess::of(*self);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(p.mutex);
      if (p.stopped || !same_target(p.state, in.generation)) co_return;
    }
    const MaybeError error = co_await relay_attempt(p, in);
    if (error && !p.stopped) {
      PathEvent e;
      e.kind = PathEvent::Kind::tcp_relay;
      e.text = *error;
      p.emit(e);
    }
    {
      // The queue is closed and dropped so that nothing more is put into one nobody drains. If
      // another generation has taken over, tcp belongs to it and stays untouched.
      std::lock_guard lock(p.mutex);
      if (same_target(p.state, in.generation)) {
        if (p.state.tcp->outbound) p.state.tcp->outbound->close();
        p.state.tcp->outbound.reset();
        p.state.tcp->connected = false;
      }
    }
    p.notify();
    // The pause starts when the attempt has ended, so a relay that does not answer is tried about
    // every 6 s: 5 s of connect limit and 1 s here.
    pause.expires_after(kRetryPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void spawn_tcp_relay(const std::shared_ptr<PathManager>& manager, TcpRelayInputs inputs) {
  PathAccess::of(*manager).tasks.spawn(tcp_relay_task(manager, std::move(inputs)));
}

}  // namespace tw::transport
