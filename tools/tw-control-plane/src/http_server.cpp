#include "http_server.hpp"

#include <chrono>
#include <deque>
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

namespace tw::control_plane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyLimit = 1 << 20;
constexpr auto kIdleLimit = std::chrono::seconds(120);

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::optional<HttpRequest> to_request(const http::request<http::string_body>& message) {
  auto request = parse_target(std::string_view(message.target().data(), message.target().size()));
  if (!request) return std::nullopt;
  request->method = std::string(message.method_string());
  request->authorization = std::string(message[http::field::authorization]);
  request->body = message.body();
  return request;
}

http::response<http::string_body> to_message(const HttpResponse& r, unsigned version, bool keep_alive) {
  http::response<http::string_body> message{static_cast<http::status>(r.status), version};
  message.set(http::field::server, "tw-cpd");
  // The front end calls from its own page's origin. Tokens travel in a header, never in cookies,
  // so any origin may call.
  message.set(http::field::access_control_allow_origin, "*");
  if (!r.body.empty()) message.set(http::field::content_type, r.content_type);
  message.body() = r.body;
  message.keep_alive(keep_alive);
  message.prepare_payload();
  return message;
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto wait = timer.async_wait(use_tuple);
  auto [ec] = co_await std::move(wait);
  (void)ec;
}

/// One device's signaling connection. Everything runs on the io_context's one thread; `send` and
/// `close` post onto it.
template <class Stream>
class WsConnection final : public SignalSink, public std::enable_shared_from_this<WsConnection<Stream>> {
public:
  explicit WsConnection(Stream stream) : ws_(std::move(stream)), wake_(ws_.get_executor()) {}

  websocket::stream<Stream>& ws() { return ws_; }

  void send(std::string text) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->out_.push_back(std::move(text));
      self->wake_.cancel();
    });
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      self->wake_.cancel();
    });
  }

  asio::awaitable<void> read_loop(Core& core, std::string device_id) {
    beast::flat_buffer buffer;
    for (;;) {
      auto read = ws_.async_read(buffer, use_tuple);
      auto [ec, n] = co_await std::move(read);
      if (ec) co_return;
      if (ws_.got_text()) core.on_frame(device_id, beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<WsConnection> self) {
    for (;;) {
      while (!self->out_.empty() && !self->closing_) {
        const std::string text = std::move(self->out_.front());
        self->out_.pop_front();
        self->ws_.text(true);
        const auto bytes = asio::buffer(text);
        auto sent = self->ws_.async_write(bytes, use_tuple);
        auto [ec, n] = co_await std::move(sent);
        if (ec) {
          self->shut();
          co_return;
        }
      }
      if (self->closing_) {
        const websocket::close_reason reason(websocket::close_code::normal);
        auto closed = self->ws_.async_close(reason, use_tuple);
        auto [ec] = co_await std::move(closed);
        if (ec) self->shut();
        co_return;
      }
      self->wake_.expires_at(asio::steady_timer::time_point::max());
      auto woken = self->wake_.async_wait(use_tuple);
      auto [ec] = co_await std::move(woken);
      (void)ec;  // cancelled: there is something to send, or the connection closes
    }
  }

private:
  void shut() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<Stream> ws_;
  asio::steady_timer wake_;
  std::deque<std::string> out_;
  bool closing_ = false;
};

template <class Stream>
asio::awaitable<void> run_signaling(Core& core, Stream stream, http::request<http::string_body> upgrade,
                                    std::string device_id) {
  beast::get_lowest_layer(stream).expires_never();
  auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream));
  conn->ws().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  conn->ws().control_callback([&core, device_id](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) core.on_ping(device_id);
  });
  auto accepted = conn->ws().async_accept(upgrade, use_tuple);
  auto [ec] = co_await std::move(accepted);
  if (ec) co_return;
  core.attach(device_id, conn);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, WsConnection<Stream>::write_loop(conn), asio::detached);
  auto reading = conn->read_loop(core, device_id);
  co_await std::move(reading);
  core.detach(device_id, conn.get());
  conn->close();
}

template <class Stream>
asio::awaitable<void> serve_http(Core& core, Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    auto read = http::async_read(stream, buffer, parser, use_tuple);
    auto [ec, n] = co_await std::move(read);
    if (ec) break;
    auto message = parser.release();
    auto request = to_request(message);
    if (!request) {
      auto answer = to_message(error_response(ErrorStyle::both, 400, "bad_request", "The request target is not valid."),
                               message.version(), false);
      auto sent = http::async_write(stream, answer, use_tuple);
      co_await std::move(sent);
      break;
    }
    if (websocket::is_upgrade(message)) {
      const bool signal = request->segments.size() == 2 && request->segments[0] == "v1" && request->segments[1] == "signal";
      std::expected<Core::SignalGrant, HttpResponse> grant =
          std::unexpected(error_response(ErrorStyle::both, 404, "not_found", "There is no such call."));
      if (signal) grant = core.authorize_signal(*request);
      if (!grant) {
        auto wait = pause(grant.error().delay);
        co_await std::move(wait);
        if (grant.error().drop) break;
        auto answer = to_message(grant.error(), message.version(), false);
        auto sent = http::async_write(stream, answer, use_tuple);
        co_await std::move(sent);
        break;
      }
      auto wait = pause(grant->delay);
      co_await std::move(wait);
      auto signaling = run_signaling(core, std::move(stream), std::move(message), std::move(grant->device_id));
      co_await std::move(signaling);
      co_return;
    }
    if (message.method() == http::verb::options) {
      // A browser's preflight before a call with a token or a JSON body.
      auto answer = to_message(HttpResponse{204, {}, {}}, message.version(), message.keep_alive());
      answer.set(http::field::access_control_allow_methods, "GET, POST, PATCH, DELETE, OPTIONS");
      answer.set(http::field::access_control_allow_headers, "Authorization, Content-Type");
      answer.set(http::field::access_control_max_age, "600");
      auto sent = http::async_write(stream, answer, use_tuple);
      auto [wec, wn] = co_await std::move(sent);
      if (wec || !answer.keep_alive()) break;
      continue;
    }
    HttpResponse response = core.handle(*request);
    auto wait = pause(response.delay);
    co_await std::move(wait);
    if (response.drop) break;
    auto answer = to_message(response, message.version(), message.keep_alive());
    auto sent = http::async_write(stream, answer, use_tuple);
    auto [wec, wn] = co_await std::move(sent);
    if (wec || !answer.keep_alive()) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> serve_tls(Core& core, TlsStream stream) {
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto secured = stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  auto [ec] = co_await std::move(secured);
  if (ec) co_return;
  auto serving = serve_http(core, std::move(stream));
  co_await std::move(serving);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, std::shared_ptr<asio::ssl::context> t, Core& c) : acceptor(io), tls(std::move(t)), core(c) {}

  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  Core& core;

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto accepted = self->acceptor.async_accept(use_tuple);
      auto [ec, socket] = co_await std::move(accepted);
      if (ec) {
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
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " + ec.message());
  asio::co_spawn(io, Impl::accept_loop(impl), asio::detached);
  return std::make_shared<HttpServer>(impl);
}

tcp::endpoint HttpServer::local_endpoint() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

void HttpServer::stop() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace tw::control_plane
