#pragma once
/// The stand-in control-plane service: the engine's HTTP calls and signaling WebSocket, the front
/// end's account API, session tickets, relays and STUN servers, and hooks that make it misbehave
/// on purpose for tests. State lives in memory only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/result.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/engine/session_ready.hpp"

namespace tw::control_plane {

using engine::RelayInfo;

/// An account made at start.
struct AccountSeed {
  std::string email;
  /// The password in clear, hashed at start; or leave it empty and give `password_hash`.
  std::string password;
  /// An Argon2id hash in libsodium's string form.
  std::string password_hash;
  /// Empty: the part of the email before "@".
  std::string display_name;
  /// Base32; two-step verification is on when given.
  std::string totp_secret;
  bool email_verified = true;
};

/// The accounts of an accounts file ({"accounts": [AccountSeed]}), each checked as the service
/// checks an account at start: an email address with "@" given once, a password or an Argon2id
/// hash, a two-step secret of base32.
Result<std::vector<AccountSeed>> read_accounts_file(std::string_view text);

/// The release offered to every platform-"linux" client older than it.
struct UpdateOfferSpec {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

struct ServiceConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  ///< 0: a free port
  /// https and wss with a certificate from a test authority made at start.
  bool tls = false;
  /// Serves the admin endpoint under "/test/".
  bool test_hooks = false;
  /// Empty: one development account with a random password.
  std::vector<AccountSeed> accounts;
  /// Listed in every session after the relay started here.
  std::vector<RelayInfo> relays;
  /// Starts a stand-in relay (UDP, and TCP with TLS under the test authority) on 127.0.0.1.
  bool start_relay = false;
  /// "host:port" texts, listed after the STUN server started here.
  std::vector<std::string> stun;
  /// Starts coturn in STUN-only mode on 127.0.0.1 (the program "turnserver").
  bool start_stun = false;
  /// Signs update offers; without it no offer is made.
  std::optional<crypto::SigningKey> release_key;
  std::string release_label;
  std::optional<UpdateOfferSpec> offer;
  /// How long a session request waits for the host's answer.
  std::chrono::seconds request_ttl{35};
  std::chrono::seconds access_ttl{900};
  std::chrono::seconds ticket_ttl{300};
  /// Session requests one device may make in a minute before it gets 429; 0: no limit.
  unsigned session_requests_per_minute = 20;
};

// ---------------------------------------------------------------------------------------------
// Test hooks

/// Replaces the answer of matching HTTP calls.
struct HttpFault {
  std::string method;  ///< empty: any
  std::string path;    ///< prefix of the path, without the query
  /// 0: the call is handled as usual, after the delay.
  unsigned status = 0;
  /// None: the usual error body for the status (nothing for 2xx).
  std::optional<std::string> body;
  std::chrono::milliseconds delay{0};
  /// Closes the connection without an answer.
  bool drop = false;
  int times = 1;  ///< -1: every time
  /// The answer (after the delay) waits until `release_held`; the call itself is handled at once.
  bool hold = false;
};

/// What happens to a matching message the service sends on signaling.
enum class MessageAction {
  drop,
  delay,
  bad_signature,  ///< the signature no longer verifies
  stale,          ///< the service's own messages carry a time stamp 120 s old
  second_key,     ///< the service's own messages are signed with the second listed key
};

struct MessageFault {
  std::string type;  ///< empty: any
  std::string to;    ///< receiving device id; empty: any
  MessageAction action = MessageAction::drop;
  std::chrono::milliseconds delay{0};
  int times = 1;  ///< -1: every time
};

/// A device as the service knows it.
struct DeviceView {
  std::string id;
  std::string public_id;
  std::string user_id;
  std::string name;
  std::string os;
  std::string version;
  std::string fingerprint;
  std::optional<std::string> mac;
  bool online = false;
  std::uint64_t heartbeats = 0;
  std::uint64_t pings = 0;  ///< ping frames received on signaling
};

/// A brokered session as the service knows it.
struct SessionView {
  std::string id;
  /// "requested", "ready", "denied" or "ended".
  std::string state;
  std::string viewer;  ///< device ids
  std::string host;
  std::string mode;
  std::string reason;  ///< why it was denied or ended
  std::string path;    ///< as the last path report said
  std::uint64_t connect_ms = 0;
};

/// How much the service holds of what grows with use.
struct HeldCounts {
  std::size_t sessions = 0;
  std::size_t access_tokens = 0;
  std::size_t refresh_tokens = 0;
  std::size_t challenges = 0;
  std::size_t sign_in_failures = 0;  ///< email addresses with recent failed sign-ins
};

class Service {
public:
  struct Impl;

  /// Binds, starts what the configuration asks for and serves on a thread of its own.
  static Result<std::unique_ptr<Service>> start(ServiceConfig config);
  ~Service();
  /// Stops serving, ends the relay and STUN server it started. Called by the destructor.
  void stop();

  /// "http://127.0.0.1:PORT" or "https://...", without a final "/".
  std::string base_url() const;
  /// The test authority's certificate (PEM) when TLS or the relay is served; empty otherwise.
  std::string ca_pem() const;
  /// The accounts made at start, with the development account's password.
  const std::vector<AccountSeed>& accounts() const;
  std::vector<RelayInfo> relays() const;
  std::vector<std::string> stun() const;

  // Test hooks (also served under "/test/" when `test_hooks` is set).
  void add_http_fault(HttpFault fault);
  void add_message_fault(MessageFault fault);
  void clear_faults();
  /// Lets every answer held by a `hold` fault go.
  void release_held();
  /// The second signing key becomes the first; a new second key is made.
  void rotate_keys();
  /// Sends "srv.session_ended" with `reason` to `to` (a device id), or to both devices when empty.
  Result<void> end_session(std::string_view session_id, std::string_view reason, std::string_view to = {});
  /// What sessions and the relay list name from now on; none restores the configured relays.
  void set_relays(std::optional<std::vector<RelayInfo>> relays);
  /// Moves the clock of tokens, challenges, codes and rate limits; envelopes and enrolment
  /// signatures keep the real time, which devices compare with their own clocks.
  void advance_clock(std::chrono::seconds by);
  /// Stops the real time's share of that clock where it stands, so that only advance_clock
  /// moves it: expiry checks at an exact second then cannot be tipped by a second boundary.
  void hold_clock();
  /// The service's clock in Unix seconds.
  std::int64_t unix_now() const;
  std::optional<DeviceView> device(std::string_view id) const;
  std::optional<SessionView> session(std::string_view id) const;
  HeldCounts held() const;

  explicit Service(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::control_plane
