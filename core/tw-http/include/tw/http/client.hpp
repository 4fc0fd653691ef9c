#pragma once
/// The tree's HTTP client: libcurl transfers driven by an Asio executor, never blocking a thread,
/// with one TLS set-up (the system's roots plus explicit extra roots; verification always on).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tw/common/result.hpp"

namespace tw::http {

/// Which servers a client trusts: every root of the system's store, plus these.
struct TlsSettings {
  /// PEM certificates trusted besides the system's roots (a test authority, for example).
  std::string extra_roots_pem;
};

/// Decides whether a redirect is followed. `chain` holds every address requested so far in this
/// chain, the first request's included; `next` is the absolute address the server points to. An
/// error refuses the redirect, and its text ends the request's failure text.
using RedirectPolicy = std::function<Result<void>(std::span<const std::string> chain, std::string_view next)>;

struct GetOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  /// For the whole chain of requests, bodies included; zero means no limit.
  std::chrono::milliseconds total_timeout{0};
  /// Empty: a redirect is answered to the reader like any other response.
  RedirectPolicy redirect_policy;
};

/// The head of the response a reader gets.
/// One line of a response head as the client reads it (its line end may be there or not).
struct HeadLine {
  enum class Kind { status, location, end, other };
  Kind kind = Kind::other;
  /// For `status`: the code after "HTTP/x"; 0 when there is none.
  int status = 0;
  /// For `location`: the address, trimmed.
  std::string_view location;
};
/// "HTTP/1.1 200 OK" starts a response (an interim one may come before the final one),
/// "Location:" names a redirect's target, the empty line ends the head.
HeadLine read_head_line(std::string_view line);

struct ResponseHead {
  int status = 0;
  /// The announced body length; none when the response announces none.
  std::optional<std::uint64_t> content_length;
};

/// Consumes one response: its head, then its body in pieces, in order, on the client's executor.
/// An error from either call ends the transfer at once and is the request's result.
class BodyReader {
public:
  virtual ~BodyReader() = default;
  virtual Result<void> on_head(const ResponseHead& head) = 0;
  virtual Result<void> on_piece(std::span<const std::uint8_t> piece) = 0;
};

/// Why a request failed: the transfer itself (address, connection, TLS, a refused redirect, a time
/// limit, a broken body), with the client's description, or the reader, with its own error.
struct GetError {
  enum class Kind { transfer, reader };
  Kind kind = Kind::transfer;
  Error error;
};

using GetResult = std::expected<void, GetError>;

/// The longest answer body `Client::request` keeps unless told otherwise: far beyond any answer
/// this system expects, and small enough that a server cannot exhaust memory with an endless one.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{4} << 20;

/// One request with a method, headers and a body, whose whole answer is kept.
struct Request {
  std::string method = "GET";
  std::string url;
  /// Names and values; a value holding a control character other than tab (or a name that is not
  /// a token) refuses the request before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Sent when present (an empty body included), with no "Expect: 100-continue" wait.
  std::optional<std::string> body;
  /// Empty: none sent.
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15'000};
  /// From connecting until the answer's body is read; zero means no limit.
  std::chrono::milliseconds total_timeout{0};
  /// The longest body kept: an answer announced or found longer fails the request.
  std::size_t body_limit = kDefaultBodyLimit;
};

/// An answer. Redirects are answers like any other.
struct Response {
  int status = 0;
  std::string body;
  /// Set when the transfer failed after the head arrived (the time limit, a broken connection):
  /// `body` then holds what arrived before, which is not the whole body.
  std::optional<Error> body_error;
};

/// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(int status);

/// Whether `address` is an absolute http or https address that names a host; fails with "not an
/// http or https address with a host" otherwise (the client itself refuses every other scheme).
Result<void> check_web_address(std::string_view address);

class Client {
public:
  struct Impl;

  /// A client whose transfers run on a strand of `executor`; fails with libcurl's description
  /// when it cannot be set up. Destroying it abandons the transfers still running.
  static Result<std::unique_ptr<Client>> make(boost::asio::any_io_executor executor, TlsSettings tls = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// GETs `url`, following redirects as `options` allow, and feeds the final response to `reader`.
  /// The reader must stay alive until the request completes.
  boost::asio::awaitable<GetResult> get(std::string url, GetOptions options, BodyReader& reader);

  /// Sends `request` and reads its whole answer. Fails with the client's description when no answer
  /// began: the request could not be built, the connection or TLS failed, or the time limit passed
  /// before the head; and with "the answer is larger than <limit>" when the body passes the
  /// request's `body_limit` (nothing of it is kept).
  boost::asio::awaitable<Result<Response>> request(Request request);

private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw::http
