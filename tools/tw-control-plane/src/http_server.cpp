/*
 * Accepts connections and runs a coroutine for each: a TLS handshake if a context was given, then
 * a loop that reads a request, passes it to the core and writes the answer. An accepted upgrade
 * leaves that loop for good and moves the stream into a WsConnection, which the core then reaches
 * as a SignalSink. From there one coroutine reads and another writes, sharing a queue and a
 * closing flag without a lock, since both run on the io_context's thread.
 */
#include "http_server.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core.hpp"
#include "http_message.hpp"

namespace tw::control_plane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// With this token a failed operation returns its error_code in the tuple instead of throwing, so
// each call has to look at the error itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdleLimit = std::chrono::seconds(120);
// How long, and for how many bytes, a refused request's connection is read on before it closes.
constexpr auto kLingerLimit = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 4 << 20;
// The largest signaling message the service reads, as large as devices read.
constexpr std::size_t kSignalMessageLimit = 1 << 20;
// What one device's signaling connection may have waiting to be sent.
constexpr std::size_t kSendQueueMessages = 1024;
constexpr std::size_t kSendQueueBytes = 4 << 20;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(use_tuple);
  (void)ec;
}

/// Waits until the core lets the answers of hold generation `generation` go.
asio::awaitable<void> hold(Core& core, std::uint64_t generation) {
  auto executor = co_await asio::this_coro::executor;
  // The timer never runs out by itself: cancelling it is the one thing that ends the wait.
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  std::weak_ptr<asio::steady_timer> weak = timer;
  // The core may keep this callback after the coroutine is gone, hence the weak pointer. The
  // cancel is posted, not made directly: a cancel that came before async_wait below had started
  // would find nobody waiting and be lost, and the coroutine would then wait forever.
  auto wake = [executor, weak] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  // When wait_held returns false there is nothing to wait for, and the answer goes out at once.
  if (!core.wait_held(generation, std::move(wake))) co_return;
  auto [ec] = co_await timer->async_wait(use_tuple);
  (void)ec;
}

/// One device's signaling connection. Everything runs on the io_context's one thread; `send` and
/// `close` post onto it.
template <class Stream>
class WsConnection final : public SignalSink, public std::enable_shared_from_this<WsConnection<Stream>> {
public:
  explicit WsConnection(Stream stream) : ws_(std::move(stream)), wake_(ws_.get_executor()) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // The posted handler owns a reference to the connection, so it stays valid even if the core and
  // both loops let go of it before the handler runs.
  void send(std::string text) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
      if (self->closing_) return;
      // A device that does not read what it is sent would have the service hold it all: past
      // the bound its connection ends, and it reconnects as after any other loss.
      if (self->out_.size() >= kSendQueueMessages || self->queued_bytes_ + text.size() > kSendQueueBytes) {
        // This may happen while write_loop is in the middle of a write. That write uses its own
        // copy of the text, so emptying the queue does not touch it. Closing the socket ends it,
        // and the pending read, with an error.
        self->out_.clear();
        self->queued_bytes_ = 0;
        self->closing_ = true;
        self->shut();
        self->wake_.cancel();
        return;
      }
      self->queued_bytes_ += text.size();
      self->out_.push_back(std::move(text));
      self->wake_.cancel();
    });
  }

  // Ends the connection through write_loop, which sends the close frame. Messages still queued
  // when the flag is set are not sent.
  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      self->wake_.cancel();
    });
  }

  asio::awaitable<void> read_loop(Core& core, std::string device_id) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) co_return;
      // A binary message is skipped without ending the connection. Either way the buffer is
      // emptied afterwards, or the next message would be appended to this one.
      if (ws_.got_text()) core.on_frame(device_id, beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
  }

  // The one place that writes messages or closes the WebSocket: a stream allows a single write at
  // a time, so other code queues its text and wakes this loop. It takes the pointer by value,
  // which keeps the connection alive as long as the loop runs.
  static asio::awaitable<void> write_loop(std::shared_ptr<WsConnection> self) {
    for (;;) {
      while (!self->out_.empty() && !self->closing_) {
        // Moved out of the queue first, because the buffer must stay valid until the write
        // completes, and send may change or clear the queue meanwhile. The byte count therefore
        // covers waiting messages, not the one being written.
        const std::string text = std::move(self->out_.front());
        self->out_.pop_front();
        self->queued_bytes_ -= text.size();
        self->ws_.text(true);
        const auto bytes = asio::buffer(text);
        auto [ec, n] = co_await self->ws_.async_write(bytes, use_tuple);
        if (ec) {
          self->shut();
          co_return;
        }
      }
      if (self->closing_) {
        const websocket::close_reason reason(websocket::close_code::normal);
        auto [ec] = co_await self->ws_.async_close(reason, use_tuple);
        if (ec) self->shut();
        co_return;
      }
      // Nothing suspends between finding the queue empty and starting this wait, so no posted send
      // or close can slip in between and have its cancel lost.
      self->wake_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await self->wake_.async_wait(use_tuple);
      (void)ec;  // cancelled: there is something to send, or the connection closes
    }
  }

private:
  // Closes the TCP socket beneath TLS and WebSocket without any farewell. Pending operations then
  // fail, which is how read_loop learns of it and run_signaling goes on to detach.
  void shut() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Declared before the timer, which takes its executor from this stream when constructed.
  websocket::stream<Stream> ws_;
  asio::steady_timer wake_;
  std::deque<std::string> out_;
  std::size_t queued_bytes_ = 0;
  // Once set it is never cleared: later sends are dropped and write_loop finishes.
  bool closing_ = false;
};

template <class Stream>
asio::awaitable<void> run_signaling(Core& core, Stream stream, http::request<http::string_body> upgrade,
                                    std::string device_id) {
  // Takes off the deadline serve_http set for reading the request, which would otherwise cut a
  // long-lived connection. The WebSocket layer's own timeouts, set below, take over.
  beast::get_lowest_layer(stream).expires_never();
  auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream));
  conn->ws().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // What devices read: a larger message could not reach the other device anyway.
  conn->ws().read_message_max(kSignalMessageLimit);
  // Holds its own copy of the id, since the write loop can keep the stream alive after this
  // coroutine has ended.
  conn->ws().control_callback([&core, device_id](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) core.on_ping(device_id);
  });
  // The core hears of the connection only after the handshake succeeds, so a failed one leaves
  // nothing to detach.
  auto [ec] = co_await conn->ws().async_accept(upgrade, use_tuple);
  if (ec) co_return;
  core.attach(device_id, conn);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, WsConnection<Stream>::write_loop(conn), asio::detached);
  co_await conn->read_loop(core, device_id);
  // The connection is still owned here, so the address given to detach cannot yet belong to
  // another one. The close afterwards wakes write_loop, which would otherwise sleep on its timer
  // and keep the connection alive.
  core.detach(device_id, conn.get());
  conn->close();
}

/// After a refusal the client may still be sending (the rest of a body or of a header). Closing
/// with those bytes unread would reset the connection, and a reset can destroy the answer before
/// the client reads it: so the service ends its side and reads on for a while first.
template <class Stream>
asio::awaitable<void> close_gently(Stream& stream) {
  auto& tcp_stream = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once, so the five seconds cover the whole drain and not each read; a client that trickles
  // bytes cannot prolong it. The byte bound ends it sooner for a fast sender: with full buffers, 4
  // MiB is 1024 reads.
  tcp_stream.expires_after(kLingerLimit);
  std::array<char, 4096> sink{};
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto [ec, n] = co_await tcp_stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    drained += n;
  }
}

/// Writes `answer` and ends the connection, gently.
template <class Stream>
asio::awaitable<void> answer_and_close(Stream& stream, HttpResponse answer, unsigned version) {
  auto message = to_message(answer, version, false);
  auto [ec, n] = co_await http::async_write(stream, message, use_tuple);
  if (ec) co_return;
  co_await close_gently(stream);
}

template <class Stream>
asio::awaitable<void> serve_http(Core& core, Stream stream) {
  // Lives outside the loop because a read may also take in the start of the next request, which
  // the next round must find here. The parser is new each round, as it reads a single message.
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    limit(parser);
    // One deadline covers the wait for a request, its header and its body together; it is not
    // renewed between them.
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    auto [header_ec, header_n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    boost::system::error_code ec = header_ec;
    if (!ec && expects_continue(parser)) {
      // The client waits for this before it sends the body (a body over the limit was refused
      // from its Content-Length already).
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      go_on.set(http::field::server, "tw-cpd");
      auto [sent_ec, sent_n] = co_await http::async_write(stream, go_on, use_tuple);
      if (sent_ec) break;
    }
    // A request without a body is complete after its header, and there is nothing more to read.
    if (!ec && !parser.is_done()) {
      auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      ec = body_ec;
    }
    if (ec) {
      if (auto answer = refusal(ec)) {
        // The parser may have failed before it knew the client's version, so the answer goes out
        // as HTTP/1.1.
        co_await answer_and_close(stream, *answer, 11);
        co_return;
      }
      break;
    }
    auto message = parser.release();
    auto request = to_request(message);
    if (!request) {
      HttpResponse answer = error_response(ErrorStyle::both, 400, "bad_request", "The request target is not valid.");
      co_await answer_and_close(stream, std::move(answer), message.version());
      co_return;
    }
    if (websocket::is_upgrade(message)) {
      const bool signal =
          request->segments.size() == 2 && request->segments[0] == "v1" && request->segments[1] == "signal";
      // Starts as a 404 and is replaced only for the signaling path, so an upgrade anywhere else
      // is refused without asking the core.
      std::expected<Core::SignalGrant, HttpResponse> grant =
          std::unexpected(error_response(ErrorStyle::both, 404, "not_found", "There is no such call."));
      if (signal) grant = core.authorize_signal(*request);
      if (!grant) {
        co_await pause(grant.error().delay);
        if (grant.error().drop) break;
        auto answer = to_message(grant.error(), message.version(), false);
        co_await http::async_write(stream, answer, use_tuple);
        break;
      }
      co_await pause(grant->delay);
      // The stream is moved away here, so the coroutine must return and not break: the code after
      // the loop would use the moved-from stream.
      co_await run_signaling(core, std::move(stream), std::move(message), std::move(grant->device_id));
      co_return;
    }
    // Answered here for any path, before the core sees it, because browsers send a preflight
    // without the token.
    if (message.method() == http::verb::options) {
      // A browser's preflight before a call with a token or a JSON body.
      auto answer = to_message(HttpResponse{204, {}, {}}, message.version(), message.keep_alive());
      answer.set(http::field::access_control_allow_methods, "GET, POST, PATCH, DELETE, OPTIONS");
      answer.set(http::field::access_control_allow_headers, "Authorization, Content-Type");
      answer.set(http::field::access_control_max_age, "600");
      auto [wec, wn] = co_await http::async_write(stream, answer, use_tuple);
      if (wec || !answer.keep_alive()) break;
      continue;
    }
    HttpResponse response = core.handle(*request);
    // The order matters: the delay passes first, then the hold, and only then is the connection
    // dropped. A dropped answer thus also takes its time.
    co_await pause(response.delay);
    if (response.hold) {
      co_await hold(core, *response.hold);
    }
    if (response.drop) break;
    auto answer = to_message(response, message.version(), message.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, answer, use_tuple);
    if (wec || !answer.keep_alive()) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> serve_tls(Core& core, TlsStream stream) {
  // The handshake has its own deadline; serve_http replaces it with the idle limit for the first
  // request.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  co_await serve_http(core, std::move(stream));
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, std::shared_ptr<asio::ssl::context> t, Core& c)
      : acceptor(io), tls(std::move(t)), core(c) {}

  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  Core& core;

  // Holding the Impl by value keeps the acceptor alive while an accept is pending, even after the
  // HttpServer is gone.
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(use_tuple);
      if (ec) {
        // These two mean the acceptor was closed, as stop does. Other errors do not end the
        // service, and the loop accepts again.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto executor = self->acceptor.get_executor();
      if (self->tls) {
        asio::co_spawn(executor, serve_tls(self->core, TlsStream(std::move(socket), *self->tls)), asio::detached);
      } else {
        asio::co_spawn(executor, serve_http(self->core, PlainStream(std::move(socket))), asio::detached);
      }
    }
  }
};

Result<std::shared_ptr<HttpServer>> HttpServer::start(asio::io_context& io, tcp::endpoint endpoint,
                                                      std::shared_ptr<asio::ssl::context> tls, Core& core) {
  auto impl = std::make_shared<Impl>(io, std::move(tls), core);
  boost::system::error_code ec;
  // Each step runs only if the one before succeeded, so ec holds the first failure. The address
  // option must be set before bind to have an effect there. Listening is done before start
  // returns, so local_endpoint then already gives the port picked for port 0.
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
                ec.message());
  asio::co_spawn(io, Impl::accept_loop(impl), asio::detached);
  return std::make_shared<HttpServer>(impl);
}

tcp::endpoint HttpServer::local_endpoint() const {
  boost::system::error_code ec;
  // On an error, such as after the acceptor was closed, this gives a default endpoint with port 0.
  return impl_->acceptor.local_endpoint(ec);
}

void HttpServer::stop() {
  // Posted so that the acceptor is touched on the io_context's thread, whichever thread calls. The
  // captured pointer keeps it alive until then.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace tw::control_plane
