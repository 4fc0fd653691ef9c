#pragma once
/// The engine's client of the control-plane service: one shared HTTP client, the service's
/// address, and one request step that turns every answer into a JSON value or a `CpError`.
///
/// Flows issue their own requests with `CpClient::call`: paths begin "/v1/", ids inside them go
/// through `cp_escape`, and every call but GET "/v1/keys" carries the account's access token. No
/// request is repeated here; callers that retry do so on their own schedule.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tw/common/json_value.hpp"
#include "tw/common/result.hpp"
#include "tw/engine/engine_options.hpp"
#include "tw/proto/ticket.hpp"

namespace tw::http {
class Client;
struct Response;
}  // namespace tw::http

namespace tw::engine {

/// Sent as the user agent of every request.
inline constexpr std::string_view kCpUserAgent = "Tarnwick-engine";
/// From connecting until the answer's body is read.
inline constexpr std::chrono::seconds kCpRequestLimit{20};
/// The longest answer read from the service, far beyond any it gives; a longer one is a `Network`
/// failure, "the answer is larger than 4 MiB".
inline constexpr std::size_t kCpAnswerLimit = std::size_t{4} << 20;

/// The failure of one request to the service.
struct CpError {
  /// No usable answer arrived; the HTTP library's description, without the request's address.
  struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
  };
  /// The service answered with a status outside 200..299.
  struct Http {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
    friend bool operator==(const Http&, const Http&) = default;
  };

  std::variant<Network, Http> value;

  /// "the service is unreachable: <text>", or "<code>: <message>".
  std::string display() const;
  /// The engine's error with the same display text.
  Error error() const { return Error(display()); }

  friend bool operator==(const CpError&, const CpError&) = default;
};

/// The debug form: `Network("...")` or `Http { status: 404, code: "...", message: "..." }`.
std::ostream& operator<<(std::ostream& out, const CpError& error);

template <class T>
using CpResult = std::expected<T, CpError>;

/// The service's address without its trailing "/"s (whole characters: a multi-byte character at the
/// end is never cut).
std::string trim_cp_base(std::string_view address);

/// An id made safe to stand in a path segment or a query value: every byte but the unreserved
/// letters, digits and "-", ".", "_", "~" becomes "%XX".
std::string cp_escape(std::string_view id);

/// The client of one service address. Copies share the one HTTP client; every operation may run
/// concurrently with the others, from any task.
class CpClient {
public:
  CpClient(std::string base, std::shared_ptr<http::Client> client);

  /// The trimmed service address.
  const std::string& base() const { return base_; }

  /// One request: `path` (with its query) goes after the base as given, so ids in it must be
  /// escaped by the caller; `token` none sends no Authorization header; `body` is sent as compact
  /// JSON with the content type "application/json". The answer is read by `cp_request`.
  boost::asio::awaitable<CpResult<json::Value>> call(std::string_view method, std::string path,
                                                     std::optional<std::string_view> token,
                                                     std::optional<json::Value> body = std::nullopt) const;

private:
  std::string base_;
  std::shared_ptr<http::Client> client_;
};

/// `new_cp_client`: a client of `address` whose transfers run on `executor`, with the 20 s limit,
/// the user agent and the TLS roots above. Fails with "bad service address: ..." unless the address
/// is http or https and names a host (a real service is https; http serves the stand-in on this
/// machine), and when the HTTP client cannot be set up (for example with unreadable extra roots).
Result<CpClient> new_cp_client(std::string_view address, boost::asio::any_io_executor executor, const CpTls& tls = {});

/// Reads the outcome of sending a request to `url`: a transport failure becomes `Network` (the
/// address taken out of its text); a 2xx answer gives its body as JSON, an empty object standing in
/// for a body that is empty, unreadable or not JSON; any other status gives `Http` with the body's
/// string members "code" and "message", else "error" and "request failed".
CpResult<json::Value> cp_request(const Result<http::Response>& sent, std::string_view url);

/// `fetch_cp_keys`: GET "/v1/keys" without a token, read into the key map. Failures: the
/// `CpError`'s text, "no keys in the response", or "malformed token" when any entry is not a valid
/// Ed25519 key (no partial map).
boost::asio::awaitable<Result<proto::CpKeys>> fetch_cp_keys(const CpClient& client);

/// The key map from a "/v1/keys" answer (the second half of `fetch_cp_keys`).
Result<proto::CpKeys> read_cp_keys(const json::Value& answer);

/// `end_session_on_server`: DELETE "/v1/sessions/{session}?device_id={device}", answer ignored.
/// Callers ignore the result as well: a session ends locally whether or not the service heard.
boost::asio::awaitable<CpResult<void>> end_session_on_server(const CpClient& client, std::string token,
                                                             std::string session_id, std::string device_id);

}  // namespace tw::engine
