/*
 * Serves HTTPS on a loopback port with one accept thread and a thread for each connection, which
 * carries one request and one reply. The constructor prepares the certificate and the listening
 * socket before it starts the accept thread. `accept_loop` hands a socket to `serve`, which does
 * the handshake, reads and records the request, then sends what the handler returns through
 * `write_reply`. One mutex guards the records, the connection list, the open descriptors and the
 * stop flag. The destructor depends on that lock to reach the threads that are still blocked on a
 * socket.
 */
#include "tw/http/testing/https_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tw/http/client.hpp"
#include "tw/test_authority/test_authority.hpp"

namespace tw::http::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

Reply ok(std::string body, bool announce_length) {
  Reply r;
  // The size is read before `body` is moved from.
  if (announce_length) r.content_length = body.size();
  r.body = std::move(body);
  return r;
}

Reply redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.content_length = 0;
  return r;
}

struct HttpsServer::Impl {
  Handler handler;
  std::string ca_pem;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<Received> received;
  std::vector<std::thread> connections;
  // Descriptors of connections still being served, so that the destructor can interrupt their
  // blocking calls.
  std::set<int> open_fds;
  bool stopping = false;

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Held from the stop check to the insertion: either the destructor finds this descriptor in
      // `open_fds`, or this loop sees `stopping` and drops the socket.
      std::lock_guard lock(mutex);
      if (ec || stopping) return;
      socket.set_option(tcp::no_delay(true), ec);  // the head and the body go out as separate writes
      open_fds.insert(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    // Noted before the move, which leaves `socket` without its handle.
    const int fd = socket.native_handle();
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      // 64 MiB (67,108,864 bytes), so that large test uploads are not cut off by the parser's much
      // smaller default.
      parser.body_limit(64u << 20);
      http::read(stream, buffer, parser, ec);
      if (!ec) {
        const auto& request = parser.get();
        const std::string target(request.target());
        Received seen{std::string(request.method_string()), target, {}, request.body()};
        for (const auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());
        {
          // Recorded before the handler runs, so a request is visible even while its reply is
          // held; the handler itself runs without the lock.
          std::lock_guard lock(mutex);
          requests.push_back(target);
          received.push_back(std::move(seen));
        }
        write_reply(stream, handler(target), ec);
      }
      stream.shutdown(ec);
    }
    // Erasing and closing share one lock, so the destructor cannot shut down a number that the
    // system has already given to another descriptor.
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    stream.next_layer().close(ec);
  }

  static void write_reply(ssl::stream<tcp::socket>& stream, const Reply& reply, boost::system::error_code& ec) {
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // The announced length is sent as given, without comparing it to the body: 10 over a 5-byte
    // body makes a truncated reply.
    if (reply.content_length) head += "Content-Length: " + std::to_string(*reply.content_length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;
    std::string_view body = reply.body;
    if (reply.hold.valid()) {
      // With `hold_after` 4, "0123456789" goes out as "0123", then "456789" after the wait; a
      // larger value than the body is capped to its size.
      const std::size_t first = std::min(reply.hold_after, body.size());
      asio::write(stream, asio::buffer(body.substr(0, first)), ec);
      if (ec) return;
      reply.hold.wait();
      body.remove_prefix(first);
    }
    asio::write(stream, asio::buffer(body), ec);
  }
};

HttpsServer::HttpsServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  auto authority = test_authority::make_test_authority({"localhost"}, {"127.0.0.1"});
  if (!authority) throw std::runtime_error(authority.error().text());
  impl_->ca_pem = authority->ca_pem;
  impl_->tls.use_certificate_chain(asio::buffer(authority->cert_pem));
  impl_->tls.use_private_key(asio::buffer(authority->key_pem), ssl::context::pem);
  // Port 0 lets the system pick a free port, which `url` reads back from the acceptor.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  // Started last, so a throw in an earlier step leaves no running thread behind.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes the blocked accept and every connection's blocked read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first: after this no new connection thread can be added.
  impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    // Moved out so that the joins run without the lock, which `serve` needs in order to finish.
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + std::string(path);
}

const std::string& HttpsServer::ca_pem() const { return impl_->ca_pem; }

std::vector<Received> HttpsServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace tw::http::testing
