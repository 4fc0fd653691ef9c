#pragma once
// The service's HTTP(S) server: one coroutine per connection reads requests, hands them to the
// core and writes the answers; an upgrade at "/v1/signal" becomes the device's WebSocket.

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tw/common/result.hpp"

namespace tw::control_plane {

class Core;

class HttpServer {
public:
  struct Impl;
  /// Listens on `endpoint`; serves TLS when `tls` is given. `core` outlives the server and `io`.
  static Result<std::shared_ptr<HttpServer>> start(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint endpoint,
                                                   std::shared_ptr<boost::asio::ssl::context> tls, Core& core);
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  /// Stops accepting; connections end when the io_context stops.
  void stop();

  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw::control_plane
