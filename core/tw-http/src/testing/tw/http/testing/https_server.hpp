#pragma once
/// A small HTTPS server on loopback for tests of HTTP clients: its certificate comes from a test
/// authority made for the run, and each reply is scripted, down to a missing length or a held body.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::http::testing {

/// What the server answers to one request.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The Content-Length the head announces; none sends the body without a length and ends it by
  /// closing the connection.
  std::optional<std::uint64_t> content_length;
  /// When valid, the server sends the first `hold_after` bytes of the body, then waits for this
  /// before it sends the rest.
  std::shared_future<void> hold;
  std::size_t hold_after = 0;
};

/// 200 with `body`, its length announced or not.
Reply ok(std::string body, bool announce_length = true);
/// A redirect with `status` to `location`.
Reply redirect(std::string location, int status = 302);

/// One request as the server read it.
struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The value of the first header named `name` (any case); none without one.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpsServer {
public:
  /// Answers each request with `handler(target)`; the handler runs on the connection's thread.
  using Handler = std::function<Reply(const std::string& target)>;

  /// Listens on 127.0.0.1 with a certificate for "localhost" and 127.0.0.1. Throws when it cannot.
  explicit HttpsServer(Handler handler);
  /// Stops listening and ends every connection; held replies must have been released.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  /// "https://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path) const;
  /// The test authority's certificate, to trust as an extra root.
  const std::string& ca_pem() const;
  /// The targets requested so far, in order.
  std::vector<std::string> requests() const;
  /// The requests so far with their method, headers and body.
  std::vector<Received> received() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::http::testing
