#include "signaling_socket.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

namespace tw::engine::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

/// How a refused upgrade's status ends the failure's text.
std::string http_status_suffix(unsigned status) { return " (HTTP " + std::to_string(status) + ")"; }

/// The largest message read; envelopes are far smaller (their body is at most 64 KiB).
constexpr std::size_t kMessageLimit = 1 << 20;

struct Target {
  bool tls = false;
  std::string host;  ///< without brackets
  std::string port;
  std::string host_header;
  std::string resource;  ///< path and query
};

Result<Target> parse_target(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  Target t;
  std::string error;
  auto part = [&](CURLUPart which, std::string& out, unsigned flags = 0) {
    char* text = nullptr;
    const CURLUcode rc = curl_url_get(u, which, &text, flags);
    if (rc == CURLUE_OK) out = text;
    curl_free(text);
    return rc;
  };
  std::string scheme, path, query;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      part(CURLUPART_SCHEME, scheme) != CURLUE_OK || part(CURLUPART_HOST, t.host) != CURLUE_OK) {
    error = "invalid URL";
  } else if (scheme != "ws" && scheme != "wss") {
    error = "URL scheme not supported";
  } else {
    t.tls = scheme == "wss";
    if (part(CURLUPART_PORT, t.port) != CURLUE_OK) t.port = t.tls ? "443" : "80";
    part(CURLUPART_PATH, path);
    part(CURLUPART_QUERY, query);
  }
  curl_url_cleanup(u);
  if (!error.empty()) return fail(error);
  t.host_header = t.host + ":" + t.port;
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.resource = (path.empty() ? "/" : path) + (query.empty() ? "" : "?" + query);
  return t;
}

/// Whether `token` can stand in a header value: no control character but tab.
bool header_safe(std::string_view token) {
  for (unsigned char c : token) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Result<void> add_roots(asio::ssl::context& ctx, std::string_view pem) {
  if (pem.empty()) return {};
  boost::system::error_code ec;
  ctx.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return fail("bad root certificates");
  return {};
}

/// TLS 1.2 and 1.3, the peer verified against the public roots and the extra roots, with the host
/// name. The public roots are the system's store (ca-certificates): on Linux it stands where a
/// list compiled into the program would.
Result<asio::ssl::context> client_context(const CpTls& tls) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                  ec);
  ctx.set_default_verify_paths(ec);  // a machine without a readable store still has the extra roots
  if (auto r = add_roots(ctx, tls.extra_roots_pem); !r) return fail(r.error());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class BeastSocket final : public SignalingSocket {
public:
  template <class... Args>
  explicit BeastSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }
  /// The TLS context; declared before the stream, so it outlives the stream made from it.
  std::shared_ptr<asio::ssl::context> context;

  asio::awaitable<std::optional<std::string>> read_text() override {
    for (;;) {
      auto state = co_await asio::this_coro::cancellation_state;
      auto token = close_on_cancel(state);
      auto [ec, n] = co_await ws_.async_read(buffer_, token);
      if (ec) co_return std::nullopt;
      const bool text = ws_.got_text();
      std::string message = text ? beast::buffers_to_string(buffer_.data()) : std::string();
      buffer_.consume(buffer_.size());
      if (text) co_return message;
    }
  }

  asio::awaitable<Result<void>> write_text(std::string text) override {
    ws_.text(true);
    auto state = co_await asio::this_coro::cancellation_state;
    auto token = close_on_cancel(state);
    const auto bytes = asio::buffer(text);
    auto [ec, n] = co_await ws_.async_write(bytes, token);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> ping() override {
    auto state = co_await asio::this_coro::cancellation_state;
    auto token = close_on_cancel(state);
    const websocket::ping_data payload;
    auto [ec] = co_await ws_.async_ping(payload, token);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

private:
  /// The token for one of the stream's operations: cancelling the awaiting coroutine closes the
  /// socket, which ends the operation for certain. Beast's own cancellation is not used: it reaches
  /// only the socket operation pending at that instant, so a cancellation that comes while a read
  /// is handling a frame that already arrived (the service's pong, say) is lost, and the read then
  /// waits for a next frame that may never come. A cancelled connection is given up anyway.
  /// The awaitable clears the slot once the operation has completed.
  auto close_on_cancel(asio::cancellation_state state) {
    state.slot().assign([this](asio::cancellation_type) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    return asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple);
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
};

template <class Stream>
asio::awaitable<Result<std::unique_ptr<SignalingSocket>>> open(asio::any_io_executor executor, Target target,
                                                               std::string token,
                                                               std::shared_ptr<asio::ssl::context> ctx) {
  std::unique_ptr<BeastSocket<Stream>> socket;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    socket = std::make_unique<BeastSocket<Stream>>(executor, *ctx);
    socket->context = ctx;
  } else {
    socket = std::make_unique<BeastSocket<Stream>>(executor);
  }
  auto& ws = socket->ws();

  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (rec) co_return fail(rec.message());
  auto [cec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
  if (cec) co_return fail(cec.message());
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), cec);

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    auto& stream = ws.next_layer();
    if (!SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) co_return fail("bad host name");
    stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return fail(hec.message());
  }

  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.read_message_max(kMessageLimit);
  ws.set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + token); }));
  websocket::response_type response;
  auto [wec] = co_await ws.async_handshake(response, target.host_header, target.resource, kTuple);
  if (wec) {
    if (response.result_int() != 0 && response.result_int() != 101) {
      co_return fail(wec.message() + http_status_suffix(response.result_int()));
    }
    co_return fail(wec.message());
  }
  co_return std::unique_ptr<SignalingSocket>(std::move(socket));
}

}  // namespace

bool refused_as_unauthorized(const Error& failure) { return failure.text().ends_with(http_status_suffix(401)); }

std::string signaling_url(std::string_view address, std::string_view device_id) {
  std::string url = trim_cp_base(address);
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (url.starts_with(kHttps)) {
    url = "wss://" + url.substr(kHttps.size());
  } else if (const auto at = url.find(kHttp); at != std::string::npos) {
    url.replace(at, kHttp.size(), "ws://");
  }
  return url + "/v1/signal?device_id=" + cp_escape(device_id);
}

asio::awaitable<Result<std::unique_ptr<SignalingSocket>>> open_signaling_socket(asio::any_io_executor executor,
                                                                                std::string url, std::string token,
                                                                                CpTls tls) {
  auto target = parse_target(url);
  if (!target) co_return fail(target.error().context("signaling connect"));
  if (!header_safe(token)) co_return fail("signaling connect: invalid header value");
  Result<std::unique_ptr<SignalingSocket>> opened;
  if (target->tls) {
    auto ctx = client_context(tls);
    if (!ctx) co_return fail(ctx.error().context("signaling connect"));
    auto shared = std::make_shared<asio::ssl::context>(std::move(*ctx));
    opened = co_await open<TlsStream>(executor, std::move(*target), std::move(token), shared);
  } else {
    opened = co_await open<PlainStream>(executor, std::move(*target), std::move(token), nullptr);
  }
  if (!opened) co_return fail(opened.error().context("signaling connect"));
  co_return std::move(*opened);
}

}  // namespace tw::engine::detail
