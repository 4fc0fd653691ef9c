// The service's answers as the engine reads them: one answer's status and body through the request
// step that every call shares (`cp_request`), then through the reader of each endpoint's record.
// The first byte picks the status, the second whether the transfer broke off after the head and
// whether it failed before it; the rest is the body (or the failure's text). Properties every
// input keeps:
//   - a failure before any answer is `Network`, its text without the request's address;
//   - a 2xx answer is a value: the body's JSON when whole and readable, else an empty object;
//   - any other status is `Http` with that status and the body's string "code" and "message", or
//     "error" and "request failed";
//   - a key list is whole or refused, and holds only valid Ed25519 keys.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control_plane/cp_client.hpp"
#include "tw/common/json.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/engine/device_file.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/http/client.hpp"

namespace {

constexpr std::string_view kUrl = "https://cp.example.test/v1/keys";
constexpr std::array<int, 12> kStatuses = {200, 201, 204, 299, 300, 302, 400, 401, 404, 409, 429, 503};

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string* string_member(const tw::json::Value& value, std::string_view key) {
  const tw::json::Value* member = value.find(key);
  return member ? member->as_string() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw::engine;
  if (size < 2) return 0;
  const int status = kStatuses[data[0] % kStatuses.size()];
  const bool cut = data[1] & 1;
  const bool unreachable = data[1] & 2;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);

  if (unreachable) {
    // libcurl names the address in some of its texts; the service's address is no part of a failure.
    const auto read = cp_request(tw::fail(body + std::string(kUrl) + body), kUrl);
    check(!read.has_value());
    const auto* network = std::get_if<CpError::Network>(&read.error().value);
    check(network && network->text.find(kUrl) == std::string::npos);
    return 0;
  }

  tw::http::Response answer{status, body, std::nullopt};
  if (cut) answer.body_error = tw::Error("Operation timed out");
  const auto read = cp_request(answer, kUrl);
  const auto parsed = cut || body.empty() ? std::nullopt : std::optional(tw::json::parse(body));
  const tw::json::Value expected = parsed && *parsed ? **parsed : tw::json::Value::object();
  if (status >= 200 && status <= 299) {
    check(read.has_value() && *read == expected);
  } else {
    check(!read.has_value());
    const auto* http = std::get_if<CpError::Http>(&read.error().value);
    check(http && http->status == status);
    const auto* code = string_member(expected, "code");
    const auto* message = string_member(expected, "message");
    check(http->code == (code ? *code : "error") && http->message == (message ? *message : "request failed"));
    check(read.error().display() == http->code + ": " + http->message);
    return 0;
  }

  // Each endpoint's reader takes the value; none may fail other than cleanly.
  if (auto keys = read_cp_keys(*read)) {
    for (const auto& [kid, key] : *keys) check(tw::crypto::is_valid_public_key(key));
  } else {
    const auto& text = keys.error().text();
    check(text == "no keys in the response" || text == "malformed token");
  }
  (void)deserialize_session_ready(*read);
  (void)deserialize_relay_list(*read);
  (void)deserialize_session_out(*read);
  (void)deserialize_device_out(*read);
  return 0;
}
