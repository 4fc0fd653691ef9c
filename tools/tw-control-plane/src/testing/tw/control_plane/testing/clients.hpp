#pragma once
// Real clients of the service for its tests: libcurl for HTTP(S), Beast's WebSocket client for
// signaling, and a device that enrols, connects and signs its envelopes as the engine does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/json.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/proto/envelope.hpp"
#include "tw/proto/ticket.hpp"

namespace tw::control_plane::testing {

using namespace std::chrono_literals;

/// How long a test waits for what must come: long enough for a loaded machine, since only a
/// failing test waits it out.
inline constexpr std::chrono::milliseconds kPatience = 30s;

struct Answer {
  long status = 0;      ///< 0: no answer (the error says why)
  std::string headers;  ///< the header lines as received
  std::string body;
  std::string error;

  /// The body as JSON; null when it is empty or not JSON.
  json::Value json() const;
  /// A top-level string member of the body, or "".
  std::string text(std::string_view key) const;
  /// A string member of the body's "error" object, or "".
  std::string error_text(std::string_view key) const;
};

class HttpClient {
public:
  /// `ca_pem`: the authority to trust for https (nothing else is trusted then).
  explicit HttpClient(std::string base_url, std::string ca_pem = {});

  /// `headers`: extra header lines ("Name: value").
  Answer call(std::string_view method, std::string_view path, std::string_view body = {}, std::string_view token = {},
              const std::vector<std::string>& headers = {}) const;
  Answer get(std::string_view path, std::string_view token = {}) const { return call("GET", path, {}, token); }
  Answer post(std::string_view path, std::string_view body, std::string_view token = {}) const {
    return call("POST", path, body, token);
  }

  const std::string& base_url() const { return base_; }
  const std::string& ca_pem() const { return ca_; }

private:
  std::string base_;
  std::string ca_;
};

/// A WebSocket client on a thread of its own; received text messages queue up for `next`.
class WsClient {
public:
  struct Impl;
  /// Opens "/v1/signal?device_id=" under `base_url` ("http" or "https") with the bearer token.
  /// On a refused upgrade, none; `status` then holds the HTTP status of the refusal. A client
  /// made with `reads` false never reads what it is sent, as a device that hangs would not.
  static std::unique_ptr<WsClient> connect(const std::string& base_url, const std::string& ca_pem,
                                           const std::string& device_id, const std::string& token,
                                           unsigned* status = nullptr, bool reads = true);
  ~WsClient();

  void send(std::string text);
  /// The next text message within `wait` (long: only a failing test waits it out); none when
  /// nothing came or the connection ended.
  std::optional<std::string> next(std::chrono::milliseconds wait = kPatience);
  /// Whether the service closed the connection within `wait`.
  bool closed_within(std::chrono::milliseconds wait = kPatience);

  explicit WsClient(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};

/// A signed-in user's tokens.
struct SignedIn {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
};

/// Signs in with a password (accounts without two-step verification).
SignedIn sign_in(const HttpClient& http, std::string_view email, std::string_view password);

/// A device of a signed-in user as the engine makes one: its own key, enrolled, then connected.
struct Device {
  crypto::SigningKey key = *crypto::SigningKey::generate();
  std::string id;
  std::string public_id;
  std::string fingerprint;
  std::unique_ptr<WsClient> ws;

  /// The body of POST /v1/devices, signed at `timestamp` for `user_id` (by `signer` instead of
  /// this device's key when given).
  std::string enrolment(std::string_view user_id, std::int64_t timestamp, std::string_view name = "test pc",
                        const crypto::SigningKey* signer = nullptr) const;
  /// A compact JSON envelope signed with this device's key.
  std::string envelope(std::string_view type, std::string_view sid, std::string_view to, std::string_view body) const;
};

/// Enrols a new device for `who` and connects its signaling; fails the test on any refusal.
Device enrol_and_connect(const HttpClient& http, const SignedIn& who, std::string_view name = "test pc");

/// The service's keys as the engine builds them from GET /v1/keys.
proto::CpKeys fetch_keys(const HttpClient& http);

/// Reads one message text as an envelope; fails the test when it is none.
proto::Envelope parse_envelope(const std::string& text);

/// The next message on `ws` whose type is `type`, skipping others; none within `wait`.
std::optional<proto::Envelope> next_of_type(WsClient& ws, std::string_view type,
                                            std::chrono::milliseconds wait = kPatience);

/// Whether `condition` holds within `wait` (checked every 10 ms).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait = kPatience);

/// Unix seconds of the system clock.
std::int64_t unix_time();

}  // namespace tw::control_plane::testing
