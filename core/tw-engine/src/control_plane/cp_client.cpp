#include "control_plane/cp_client.hpp"

#include <ostream>
#include <utility>
#include <vector>

#include "tw/common/json.hpp"
#include "tw/http/client.hpp"

namespace tw::engine {

namespace asio = boost::asio;

namespace {

/// A JSON string literal for the debug form.
std::string quoted(std::string_view text) {
  std::string out = json::to_text(std::string(text));
  return out;
}

/// `text` with every occurrence of `address` taken out (libcurl names the address in a few of its
/// texts; the service's address is configuration, not part of what went wrong).
std::string without_address(std::string text, std::string_view address) {
  if (address.empty()) return text;
  // What stands on both sides of a removed address can join into another: look again from where
  // such a join could begin.
  for (auto at = text.find(address); at != std::string::npos;
       at = text.find(address, at >= address.size() - 1 ? at - (address.size() - 1) : 0)) {
    text.erase(at, address.size());
  }
  return text;
}

/// A string member of an object, when the value is an object and the member a string.
const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member ? member->as_string() : nullptr;
}

}  // namespace

std::string CpError::display() const {
  if (const auto* network = std::get_if<Network>(&value)) return "the service is unreachable: " + network->text;
  const auto& http = std::get<Http>(value);
  return http.code + ": " + http.message;
}

std::ostream& operator<<(std::ostream& out, const CpError& error) {
  if (const auto* network = std::get_if<CpError::Network>(&error.value)) {
    return out << "Network(" << quoted(network->text) << ")";
  }
  const auto& http = std::get<CpError::Http>(error.value);
  return out << "Http { status: " << http.status << ", code: " << quoted(http.code)
             << ", message: " << quoted(http.message) << " }";
}

std::string trim_cp_base(std::string_view address) {
  // "/" is one byte and never part of a multi-byte UTF-8 character, so dropping bytes is safe.
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

std::string cp_escape(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

CpClient::CpClient(std::string base, std::shared_ptr<http::Client> client)
    : base_(std::move(base)), client_(std::move(client)) {}

asio::awaitable<CpResult<json::Value>> CpClient::call(std::string_view method, std::string path,
                                                      std::optional<std::string_view> token,
                                                      std::optional<json::Value> body) const {
  http::Request request;
  request.method = std::string(method);
  request.url = base_ + path;
  request.user_agent = std::string(kCpUserAgent);
  request.total_timeout = kCpRequestLimit;
  request.connect_timeout = kCpRequestLimit;
  request.body_limit = kCpAnswerLimit;
  if (token) request.headers.emplace_back("Authorization", "Bearer " + std::string(*token));
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::to_text(*body);
  }
  const std::string url = request.url;
  auto client = client_;
  auto sent = co_await client->request(std::move(request));
  co_return cp_request(sent, url);
}

Result<CpClient> new_cp_client(std::string_view address, asio::any_io_executor executor, const CpTls& tls) {
  std::string base = trim_cp_base(address);
  // The token goes to this address with every request: never to a file, a script or nowhere.
  if (auto checked = http::check_web_address(base); !checked)
    return fail(checked.error().context("bad service address"));
  auto client = http::Client::make(std::move(executor), http::TlsSettings{tls.extra_roots_pem});
  if (!client) return fail(client.error());
  return CpClient(std::move(base), std::shared_ptr<http::Client>(std::move(*client)));
}

CpResult<json::Value> cp_request(const Result<http::Response>& sent, std::string_view url) {
  if (!sent) return std::unexpected(CpError{CpError::Network{without_address(sent.error().text(), url)}});
  const http::Response& answer = *sent;
  // An unreadable body (cut short, empty, not JSON) never fails the request by itself.
  json::Value body = json::Value::object();
  if (!answer.body_error && !answer.body.empty()) {
    if (auto parsed = json::parse(answer.body)) body = std::move(*parsed);
  }
  if (answer.status >= 200 && answer.status <= 299) return body;
  const std::string* code = string_member(body, "code");
  const std::string* message = string_member(body, "message");
  return std::unexpected(CpError{CpError::Http{static_cast<std::uint16_t>(answer.status), code ? *code : "error",
                                               message ? *message : "request failed"}});
}

Result<proto::CpKeys> read_cp_keys(const json::Value& answer) {
  const json::Value* keys = answer.find("keys");
  const json::Array* list = keys ? keys->as_array() : nullptr;
  if (!list) return fail("no keys in the response");
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(list->size());
  for (const json::Value& entry : *list) {
    const std::string* kid = string_member(entry, "kid");
    const std::string* x = string_member(entry, "x");
    entries.emplace_back(kid ? *kid : std::string(), x ? *x : std::string());
  }
  auto map = proto::cp_keys_from_list(entries);
  if (!map) return fail(std::string(proto::ticket_error_text(map.error())));
  return std::move(*map);
}

asio::awaitable<Result<proto::CpKeys>> fetch_cp_keys(const CpClient& client) {
  auto answer = co_await client.call("GET", "/v1/keys", std::nullopt);
  if (!answer) co_return fail(answer.error().error());
  co_return read_cp_keys(*answer);
}

asio::awaitable<CpResult<void>> end_session_on_server(const CpClient& client, std::string token, std::string session_id,
                                                      std::string device_id) {
  std::string path = "/v1/sessions/" + cp_escape(session_id) + "?device_id=" + cp_escape(device_id);
  auto answer = co_await client.call("DELETE", std::move(path), token);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return CpResult<void>{};
}

}  // namespace tw::engine
