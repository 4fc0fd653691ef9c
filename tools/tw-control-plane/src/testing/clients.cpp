/*
 * Drives the service from tests over real sockets: blocking HTTP calls through libcurl, and a
 * WebSocket opened on the test's thread and then served by a thread of its own. The two threads
 * share a queue of received texts and a closed flag under one mutex, with a condition variable
 * that wakes a waiting test. The device helpers build on these in a fixed order: sign in for a
 * token, enrol with it for an id, then open signaling with both. A failed check in a helper is
 * recorded without stopping the test, so callers may go on with empty values.
 */
#include "tw/control_plane/testing/clients.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tw/common/encoding.hpp"
#include "tw/common/labels.hpp"
#include "tw/engine/envelope_json.hpp"

namespace tw::control_plane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::int64_t unix_time() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The condition is tried before the deadline is looked at, so it runs at least once even with a
// zero wait. The steady clock keeps the wait right if the system's time is changed meanwhile.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// HTTP

json::Value Answer::json() const {
  auto v = json::parse(body);
  return v ? *v : json::Value();
}

std::string Answer::text(std::string_view key) const {
  const auto v = json();
  const auto* m = v.find(key);
  return m && m->as_string() ? *m->as_string() : std::string();
}

std::string Answer::error_text(std::string_view key) const {
  const auto v = json();
  const auto* e = v.find("error");
  const auto* m = e ? e->find(key) : nullptr;
  return m && m->as_string() ? *m->as_string() : std::string();
}

HttpClient::HttpClient(std::string base_url, std::string ca_pem) : base_(std::move(base_url)), ca_(std::move(ca_pem)) {
  // A function-local static runs libcurl's global setup once, when the first client is made, even
  // if several threads make clients.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

namespace {

// Serves both the body and the header lines. libcurl takes a return other than the number of bytes
// passed as a failed write and aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

Answer HttpClient::call(std::string_view method, std::string_view path, std::string_view body, std::string_view token,
                        const std::vector<std::string>& extra) const {
  Answer answer;
  CURL* curl = curl_easy_init();
  const std::string url = base_ + std::string(path);
  const std::string verb(method);
  // libcurl keeps only pointers to the POSTFIELDS data and the header list, so both must live
  // until the transfer is done.
  const std::string payload(body);
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + std::string(token)).c_str());
  if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // This replaces just the method word; it is POSTFIELDS below that makes libcurl send a body. A
  // POST with an empty body goes out with no content type either.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kPatience.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_blob ca{const_cast<char*>(ca_.data()), ca_.size(), CURL_BLOB_COPY};
  if (!ca_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  const CURLcode rc = curl_easy_perform(curl);
  // An HTTP failure such as 401 is still CURLE_OK here; `status` stays 0 when the transfer itself
  // failed.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = error[0] ? error : curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// ---------------------------------------------------------------------------------------------
// WebSocket

struct WsClient::Impl {
  virtual ~Impl() = default;
  virtual void send(std::string text) = 0;

  // These sit in the base so that they are built before, and destroyed after, the stream in WsImpl
  // that refers to them.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> received;
  bool closed = false;

  void push(std::string text) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(text));
    changed.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
};

namespace {

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
};

Target split_url(const std::string& url) {
  Target t;
  t.tls = url.starts_with("https://");
  const std::string rest = url.substr(t.tls ? 8 : 7);
  const auto colon = rest.rfind(':');
  t.host = rest.substr(0, colon);
  t.port = rest.substr(colon + 1);
  return t;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
Stream make_stream(asio::io_context& io, asio::ssl::context& tls) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    return Stream(io, tls);
  } else {
    (void)tls;
    return Stream(io);
  }
}

/// Connections are opened with blocking calls on the test's thread, then served on the client's
/// own thread: reads continuously, writes one at a time from a queue.
template <class Stream>
struct WsImpl final : WsClient::Impl {
  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;
  // Used only by handlers on the client's thread, as is `writing`, so neither needs the mutex.
  std::deque<std::string> out;
  bool writing = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  WsImpl() : ws(make_stream<Stream>(io, tls)) {}
  // The socket is closed by a handler so that the client's thread alone touches it. Closing makes
  // a pending read or write finish with an error, and dropping `work` then lets `run` return. The
  // join has to come before the members go, since the handlers use `this`. When `open` failed
  // there is no thread, and the posted handler is dropped unrun.
  ~WsImpl() override {
    asio::post(io, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).socket().close(ec);
      work.reset();
    });
    if (thread.joinable()) thread.join();
  }

  // Each blocking step needs the one before it: resolve, connect, TLS, then the upgrade. `status`
  // is left untouched when a step before the upgrade fails.
  bool open(const Target& t, const std::string& ca_pem, const std::string& target, const std::string& token,
            unsigned* status, bool reads) {
    beast::error_code ec;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(t.host, t.port, ec);
    if (ec) return false;
    beast::get_lowest_layer(ws).connect(endpoints, ec);
    if (ec) return false;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The stream's SSL object looks authorities up in the context's store, so one added after
      // the stream was made still counts. The verify mode was copied when that object was made, so
      // it has to be set on the stream.
      tls.add_certificate_authority(asio::buffer(ca_pem), ec);
      auto& stream = ws.next_layer();
      stream.set_verify_mode(asio::ssl::verify_peer);
      stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
      SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str());
      stream.handshake(asio::ssl::stream_base::client, ec);
      if (ec) return false;
    }
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& r) { r.set(beast::http::field::authorization, "Bearer " + token); }));
    websocket::response_type response;
    // A refusal comes back as an error with the response filled in, so `status` gets, say, 401; an
    // accepted upgrade gives 101.
    ws.handshake(response, t.host, target, ec);
    if (status) *status = response.result_int();
    if (ec) return false;
    // This just starts the read; its handler runs once the thread does. With the thread started
    // last, the blocking steps above have the stream to themselves.
    if (reads) read();
    // Runs writes, and keeps running while nothing is read.
    work.emplace(asio::make_work_guard(io));
    thread = std::thread([this] { io.run(); });
    return true;
  }

  // Keeps one read pending by starting the next from its own handler. An error, a close by the
  // peer included, ends the loop and wakes a waiting test. Binary messages are dropped, and the
  // buffer is emptied because the next read appends to it. As only this loop calls `end`, a client
  // opened with `reads` false never counts as closed.
  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        end();
        return;
      }
      if (ws.got_text()) push(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      read();
    });
  }

  // Beast allows one write at a time. If A and B are sent together, A starts, B is queued and this
  // returns early; A's handler then pops A and starts B. The front text must stay queued until its
  // handler runs, because the buffer only points to it; adding at the back of a deque does not
  // move it. After a failed write the rest stays queued and the sender is not told.
  void write_next() {
    if (writing || out.empty()) return;
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(out.front()), [this](beast::error_code ec, std::size_t) {
      writing = false;
      out.pop_front();
      if (!ec) write_next();
    });
  }

  void send(std::string text) override {
    asio::post(io, [this, text = std::move(text)]() mutable {
      out.push_back(std::move(text));
      write_next();
    });
  }
};

template <class Stream>
std::unique_ptr<WsClient::Impl> open_ws(const Target& t, const std::string& ca_pem, const std::string& target,
                                        const std::string& token, unsigned* status, bool reads) {
  auto impl = std::make_unique<WsImpl<Stream>>();
  if (!impl->open(t, ca_pem, target, token, status, reads)) return nullptr;
  return impl;
}

}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::connect(const std::string& base_url, const std::string& ca_pem,
                                            const std::string& device_id, const std::string& token, unsigned* status,
                                            bool reads) {
  const Target t = split_url(base_url);
  const std::string target = "/v1/signal?device_id=" + device_id;
  auto impl = t.tls ? open_ws<TlsStream>(t, ca_pem, target, token, status, reads)
                    : open_ws<beast::tcp_stream>(t, ca_pem, target, token, status, reads);
  if (!impl) return nullptr;
  return std::make_unique<WsClient>(std::move(impl));
}

void WsClient::send(std::string text) { impl_->send(std::move(text)); }

// A text that arrived before the connection ended is still handed out, because the queue decides
// the result. An empty result does not tell a timeout from an ended connection.
std::optional<std::string> WsClient::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, wait, [&] { return !impl_->received.empty() || impl_->closed; });
  if (impl_->received.empty()) return std::nullopt;
  std::string text = std::move(impl_->received.front());
  impl_->received.pop_front();
  return text;
}

bool WsClient::closed_within(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, wait, [&] { return impl_->closed; });
}

// ---------------------------------------------------------------------------------------------
// Devices

SignedIn sign_in(const HttpClient& http, std::string_view email, std::string_view password) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("email");
  w.string(email);
  w.key("password");
  w.string(password);
  w.end_object();
  const Answer a = http.post("/v1/auth/login", body);
  EXPECT_EQ(a.status, 200) << a.body << a.error;
  const auto v = a.json();
  const auto* user = v.find("user");
  const auto* id = user ? user->find("id") : nullptr;
  return SignedIn{a.text("access_token"), a.text("refresh_token"),
                  id && id->as_string() ? *id->as_string() : std::string()};
}

// The signature covers the label, the base64url key, the user id and the timestamp, for example
// the label followed by "KEY:u1:1700000000"; name, os and version are outside it. With `signer`
// the body still carries this device's public key, so another key's signature does not match it.
std::string Device::enrolment(std::string_view user_id, std::int64_t timestamp, std::string_view name,
                              const crypto::SigningKey* signer) const {
  const std::string public_key = common::base64url_encode(key.public_key());
  const std::string signed_text =
      std::string(labels::kEnrolment) + public_key + ":" + std::string(user_id) + ":" + std::to_string(timestamp);
  const auto signature = (signer ? *signer : key).sign(common::as_bytes(signed_text));
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("os");
  w.string("linux");
  w.key("version");
  w.string("0.9.0");
  w.key("public_key");
  w.string(public_key);
  w.key("signature");
  w.string(common::base64url_encode(signature));
  w.key("timestamp");
  w.sint(timestamp);
  w.end_object();
  return body;
}

// `id` must have been filled in by enrolment. Signing comes after the fields are set, and the time
// is the system clock's.
std::string Device::envelope(std::string_view type, std::string_view sid, std::string_view to,
                             std::string_view body) const {
  auto e = proto::new_envelope(type, sid, id, to, unix_time(), common::as_bytes(body));
  proto::sign_envelope(*e, key);
  return engine::serialize_envelope(*e);
}

Device enrol_and_connect(const HttpClient& http, const SignedIn& who, std::string_view name) {
  Device d;
  const Answer a = http.post("/v1/devices", d.enrolment(who.user_id, unix_time(), name), who.access_token);
  EXPECT_EQ(a.status, 200) << a.body << a.error;
  d.id = a.text("id");
  d.public_id = a.text("public_id");
  d.fingerprint = a.text("fingerprint");
  d.ws = WsClient::connect(http.base_url(), http.ca_pem(), d.id, who.access_token);
  EXPECT_TRUE(d.ws) << "signaling did not open for " << d.id;
  return d;
}

proto::CpKeys fetch_keys(const HttpClient& http) {
  const auto v = http.get("/v1/keys").json();
  std::vector<std::pair<std::string, std::string>> entries;
  if (const auto* keys = v.find("keys"); keys && keys->as_array()) {
    for (const auto& k : *keys->as_array()) {
      entries.emplace_back(*k.find("kid")->as_string(), *k.find("x")->as_string());
    }
  }
  auto map = proto::cp_keys_from_list(entries);
  EXPECT_TRUE(map.has_value());
  return map ? *map : proto::CpKeys{};
}

proto::Envelope parse_envelope(const std::string& text) {
  auto e = engine::deserialize_envelope(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : proto::Envelope{};
}

// One deadline covers the whole search: with a wait of 1000 ms and another type arriving after
// 400, the next wait is at most 600. Skipped messages are taken off the queue, so a later call
// cannot find them. With a zero wait nothing is taken, even if a message is queued.
std::optional<proto::Envelope> next_of_type(WsClient& ws, std::string_view type, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto text = ws.next(left);
    if (!text) return std::nullopt;
    auto e = parse_envelope(*text);
    if (e.type == type) return e;
  }
}

}  // namespace tw::control_plane::testing
