#pragma once
// The service's state and logic, apart from the network: HTTP calls come in as `HttpRequest`s
// and leave as `HttpResponse`s, signaling frames come in as texts and leave through the
// `SignalSink` of each connected device. One mutex guards everything; nothing waits under it
// except password hashing.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_types.hpp"
#include "records.hpp"
#include "tw/control_plane/service.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/proto/envelope.hpp"

namespace tw::control_plane {

/// The sending side of one device's signaling connection.
class SignalSink {
public:
  virtual ~SignalSink() = default;
  /// Queues one text frame; callable from any thread, never waits.
  virtual void send(std::string text) = 0;
  /// Closes the connection (a newer one replaced it, or the device was removed).
  virtual void close() = 0;
};

/// Runs a function on the service's thread after a delay; the core takes its lock inside it.
using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

/// Which failure body a call answers with: the engine reads top-level "code" and "message", the
/// front end reads them inside "error"; calls both use answer with both.
enum class ErrorStyle { engine, account, both };

class Core {
public:
  /// `config.relays` and `config.stun` already hold what the service started.
  static Result<std::unique_ptr<Core>> make(const ServiceConfig& config, Scheduler scheduler);

  HttpResponse handle(const HttpRequest& request);

  struct SignalGrant {
    std::string device_id;
    std::chrono::milliseconds delay{0};  ///< an injected delay before the upgrade is answered
  };
  /// The device a signaling upgrade is for, or the answer that refuses it.
  std::expected<SignalGrant, HttpResponse> authorize_signal(const HttpRequest& request);
  /// Makes `sink` the device's connection, closing an earlier one.
  void attach(const std::string& device_id, std::shared_ptr<SignalSink> sink);
  /// Forgets `sink` if it is still the device's connection.
  void detach(const std::string& device_id, const SignalSink* sink);
  /// One text frame from a device.
  void on_frame(const std::string& device_id, std::string_view text);
  /// One ping frame from a device.
  void on_ping(const std::string& device_id);
  /// Drops every connection (the service is stopping).
  void detach_all();

  const std::vector<AccountSeed>& accounts() const { return seeds_; }
  std::vector<RelayInfo> relays() const;
  std::vector<std::string> stun() const { return stun_; }

  void add_http_fault(HttpFault fault);
  void add_message_fault(MessageFault fault);
  void clear_faults();
  /// Wakes every held answer; answers held from now on wait for the next release.
  void release_held();
  /// Arranges for `wake` to run (on the releasing thread) when the answers of hold generation
  /// `generation` are let go; false, and `wake` dropped, when they were let go already.
  bool wait_held(std::uint64_t generation, std::function<void()> wake);
  void rotate_keys();
  Result<void> end_session(std::string_view session_id, std::string_view reason, std::string_view to);
  void set_relays(std::optional<std::vector<RelayInfo>> relays);
  void advance_clock(std::chrono::seconds by);
  void hold_clock();
  std::int64_t unix_now() const;
  std::optional<DeviceView> device(std::string_view id) const;
  std::optional<SessionView> session(std::string_view id) const;
  HeldCounts held() const;

  struct User {
    std::string id;
    std::string email;
    std::string display_name;
    std::string password_hash;
    bool email_verified = true;
    bool two_factor = false;
    std::string totp_secret;
    std::string pending_totp_secret;
    /// The last time step a code was taken at: a code is good once.
    std::int64_t last_totp_step = -1;
    std::vector<Contact> contacts;
    std::vector<Report> reports;
    /// Tokens in the order they were issued, to drop the oldest past the per-user bound; some
    /// may have expired or been used up already.
    std::deque<std::string> access_issued;
    std::deque<std::string> refresh_issued;
  };

  struct Device {
    std::string id;
    std::string public_id;
    std::string user_id;
    std::string name;
    std::string os;
    std::string version;
    std::string fingerprint;
    crypto::Ed25519PublicKey key{};
    std::optional<std::string> mac;
    std::optional<std::int64_t> last_seen;
    std::uint64_t heartbeats = 0;
    std::uint64_t pings = 0;  ///< pings received on signaling
    std::uint64_t order = 0;  ///< enrolment order, for "newest first"
    std::shared_ptr<SignalSink> sink;
    std::deque<std::int64_t> session_requests;  ///< times of recent requests, for the rate limit
  };

  enum class SessionState { requested, ready, denied, ended };

  struct Session {
    std::string id;
    std::string viewer;
    std::string host;
    std::string mode;
    SessionState state = SessionState::requested;
    std::string reason;
    std::map<std::string, std::uint32_t> viewer_rtt;
    std::map<std::string, std::uint32_t> host_rtt;
    PermissionMap permissions;
    std::string ticket;
    std::int64_t ticket_expires_at = 0;
    std::string path;
    std::uint64_t connect_ms = 0;
    std::int64_t created_at = 0;   ///< the service's clock
    std::int64_t finished_at = 0;  ///< when it was denied or ended
  };

  /// One call being handled: the path parameters matched and the signed-in user.
  struct Call {
    const HttpRequest& request;
    std::vector<std::string> params;
    std::string user_id;
    ErrorStyle style;
  };

  using Handler = HttpResponse (Core::*)(const Call&);

  // Engine contract (engine_api.cpp).
  HttpResponse get_keys(const Call& c);
  HttpResponse enrol_device(const Call& c);
  HttpResponse patch_device(const Call& c);
  HttpResponse heartbeat(const Call& c);
  HttpResponse get_relays(const Call& c);
  HttpResponse open_session(const Call& c);
  HttpResponse session_ready(const Call& c);
  HttpResponse report_path(const Call& c);
  HttpResponse close_session(const Call& c);
  HttpResponse add_contact(const Call& c);

  // Account API (account_api.cpp).
  HttpResponse login(const Call& c);
  HttpResponse login_second_step(const Call& c);
  HttpResponse refresh(const Call& c);
  HttpResponse logout(const Call& c);
  HttpResponse get_me(const Call& c);
  HttpResponse patch_me(const Call& c);
  HttpResponse change_password(const Call& c);
  HttpResponse totp_setup(const Call& c);
  HttpResponse totp_enable(const Call& c);
  HttpResponse totp_disable(const Call& c);
  HttpResponse list_devices(const Call& c);
  HttpResponse remove_device(const Call& c);
  HttpResponse list_contacts(const Call& c);
  HttpResponse remove_contact(const Call& c);
  HttpResponse list_reports(const Call& c);
  HttpResponse add_report(const Call& c);
  HttpResponse latest_update(const Call& c);

  // Admin endpoint of the test hooks (core.cpp).
  HttpResponse admin_http_fault(const Call& c);
  HttpResponse admin_message_fault(const Call& c);
  HttpResponse admin_clear(const Call& c);
  HttpResponse admin_release_held(const Call& c);
  HttpResponse admin_rotate(const Call& c);
  HttpResponse admin_end_session(const Call& c);
  HttpResponse admin_relays(const Call& c);
  HttpResponse admin_clock(const Call& c);
  HttpResponse admin_device(const Call& c);
  HttpResponse admin_session(const Call& c);

private:
  Core(const ServiceConfig& config, Scheduler scheduler);

  struct SigningEntry {
    std::string kid;
    crypto::SigningKey key;
  };
  struct Grant {
    std::string user_id;
    std::int64_t expires_at = 0;
  };
  struct Challenge {
    std::string user_id;
    std::int64_t expires_at = 0;
    int tries = 0;
  };

  // core.cpp
  std::int64_t now() const;  ///< the service's clock (moved by advance_clock)
  /// Forgets what has expired: tokens, challenges, old sign-in failures, sessions long finished
  /// or open past any session's length. Runs at most once a minute of the service's clock.
  void sweep_locked();
  void finish(Session& s, SessionState state, std::string reason);
  static std::int64_t real_now();
  std::optional<std::string> user_of(const HttpRequest& request) const;
  std::optional<HttpFault> take_http_fault(const HttpRequest& request);
  /// The answer an injected fault replaces a call's answer with; none for a delay alone.
  static std::optional<HttpResponse> fault_answer(const HttpFault& fault, ErrorStyle style);
  std::optional<MessageFault> take_message_fault(std::string_view type, std::string_view to);
  Result<void> add_account(const AccountSeed& seed);
  void rotate_keys_locked();
  Result<void> end_session_locked(std::string_view session_id, std::string_view reason, std::string_view to);
  std::vector<RelayInfo> relays_locked() const;
  DeviceView view_of(const Device& d) const;
  SessionView view_of(const Session& s) const;

  // engine_api.cpp
  Device* own_device(const Call& c, std::string_view device_id);
  engine::PeerInfo peer_info(const Device& d) const;
  engine::SessionReady ready_for(const Session& s, bool viewer_side) const;
  std::vector<RelayInfo> ordered_relays(const Session& s) const;

  // signaling.cpp
  void send_server(const std::string& device_id, std::string_view type, const std::string& sid,
                   const std::string& body);
  void deliver(const std::string& device_id, std::string text, std::chrono::milliseconds delay);
  void deliver_now(const std::string& device_id, std::string text);
  void on_session_response(const Device& host, const proto::Envelope& envelope);
  void on_expiry(const std::string& session_id);
  void relay_message(const Device& from, proto::Envelope envelope, std::string_view text);
  void grant_session(Session& s, const ResponseIn& response);

  // account_api.cpp
  DeviceInfo device_info(const Device& d) const;
  /// Records `token` as issued and revokes the oldest of `issued` past the per-user bound.
  static void bound_tokens(std::deque<std::string>& issued, std::map<std::string, Grant, std::less<>>& tokens,
                           std::string token);
  UserOut user_out(const User& u) const;
  TokensOut issue_tokens(User& u);
  bool take_code(User& u, const std::string& secret, std::string_view code);

  mutable std::mutex mu_;
  ServiceConfig config_;
  Scheduler scheduler_;
  std::vector<AccountSeed> seeds_;
  std::vector<std::string> stun_;
  std::vector<SigningEntry> keys_;  ///< [0] signs, [1] is next; both are listed
  int next_kid_ = 1;
  std::int64_t clock_offset_ = 0;
  std::optional<std::int64_t> held_at_;  ///< real time at hold_clock; none while it runs
  std::int64_t last_sweep_ = 0;
  std::uint64_t device_order_ = 0;
  std::map<std::string, User, std::less<>> users_;
  std::map<std::string, std::string, std::less<>> user_by_email_;
  std::map<std::string, Device, std::less<>> devices_;
  std::map<std::string, std::string, std::less<>> device_by_public_id_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<std::string, Grant, std::less<>> access_tokens_;
  std::map<std::string, Grant, std::less<>> refresh_tokens_;
  std::map<std::string, Challenge, std::less<>> challenges_;
  std::map<std::string, std::deque<std::int64_t>, std::less<>> login_failures_;
  std::vector<HttpFault> http_faults_;
  std::uint64_t hold_generation_ = 0;
  std::vector<std::function<void()>> held_wakers_;
  std::vector<MessageFault> message_faults_;
  std::optional<std::vector<RelayInfo>> relay_override_;
};

/// The failure body of `style`.
HttpResponse error_response(ErrorStyle style, unsigned status, std::string_view code, std::string_view message);

template <class T>
HttpResponse json_response(const T& value, unsigned status = 200) {
  return HttpResponse{status, json::to_text(value)};
}

inline HttpResponse no_content() { return HttpResponse{204, {}, {}}; }

namespace detail {

template <class M>
inline constexpr bool is_optional = false;
template <class M>
inline constexpr bool is_optional<std::optional<M>> = true;

/// What is wrong with member `f` of `body`, or "" when nothing is.
template <class F>
std::string field_problem(const json::Value& body, const F& f) {
  using M = typename F::Type;
  const json::Value* member = body.find(f.key);
  if (!member) {
    if ((f.flags & json::kDefaulted) != 0 || is_optional<M>) return {};
    return "The request lacks \"" + std::string(f.key) + "\".";
  }
  if (!json::from_value<M>(*member)) {
    return "The request's \"" + std::string(f.key) + "\" has a value of the wrong kind.";
  }
  return {};
}

}  // namespace detail

/// Why `body` does not read as the record `T`, in a sentence the front end may show as it stands:
/// the JSON reader's own texts name its insides (record names, lengths, positions).
template <class T>
std::string body_problem(std::string_view body) {
  const auto value = json::parse(body);
  if (!value || !value->is_object()) return "The request body is not a JSON object.";
  std::string problem;
  std::apply([&](const auto&... f) { ((problem = problem.empty() ? detail::field_problem(*value, f) : problem), ...); },
             json_type(json::Tag<T>{}).fields);
  return problem.empty() ? "The request body does not fit this call." : problem;
}

/// Reads a JSON body (an empty body reads as "{}"); a bad one is answered with 400.
template <class T>
std::expected<T, HttpResponse> read_body(const Core::Call& c) {
  const std::string_view body = c.request.body.empty() ? std::string_view("{}") : std::string_view(c.request.body);
  auto value = json::from_text<T>(body);
  if (!value) return std::unexpected(error_response(c.style, 400, "bad_request", body_problem<T>(body)));
  return std::move(*value);
}

/// Nine ASCII digits.
bool is_public_id(std::string_view text);

/// Characters of a UTF-8 text (its bytes that do not continue a character).
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

/// The text without white space at either end.
std::string trimmed(std::string_view text);

}  // namespace tw::control_plane
