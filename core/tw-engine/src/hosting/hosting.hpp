#pragma once
/// This PC as a host: what happens to a session request the service sends, from the access policy
/// and the user's answer to the hosted session and its end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "control_plane/account.hpp"
#include "control_plane/cp_signaling.hpp"
#include "tw/common/result.hpp"
#include "tw/crypto/pake.hpp"
#include "tw/engine/permissions.hpp"
#include "tw/engine/session_records.hpp"
#include "tw/engine/settings.hpp"
#include "tw/proto/envelope.hpp"
#include "tw/proto/ticket.hpp"

namespace tw::engine {

class EngineParts;

/// The access policy's outcome for one request.
namespace access {
/// Refused with this reason, which the viewer sees.
struct Refuse {
  std::string reason;
  friend bool operator==(const Refuse&, const Refuse&) = default;
};
/// The user is asked; `password` says whether the viewer must also pass the password check.
struct Ask {
  bool password = false;
  friend bool operator==(const Ask&, const Ask&) = default;
};
/// Accepted at once with the default permissions; the viewer must pass the password check.
struct AcceptWithPassword {
  friend bool operator==(const AcceptWithPassword&, const AcceptWithPassword&) = default;
};
}  // namespace access
using AccessDecision = std::variant<access::Refuse, access::Ask, access::AcceptWithPassword>;

/// The access policy: deny, then address-book only, then the password and ask modes; the first
/// rule that matches decides. `unattended` takes no part: it only picks the password checked.
AccessDecision decide_access(const EngineConfig& config, const SessionRequest& request);

/// How long a request waits for the user: the seconds left until it expires, at least 1 and at
/// most `limit`.
std::uint64_t incoming_wait_secs(std::int64_t seconds_left, std::chrono::seconds limit);

/// The remembered permissions offered with the "incoming" event: none without a map; else screen,
/// and input, clipboard, files and restart as the map says (missing is false), audio false.
std::optional<Permissions> preset_permissions(const std::optional<PermissionMap>& preset);

/// What the user is told when the service ends a hosted session: at most 120 characters that are
/// not control characters, trimmed; "" is "ended by the service", "bye" and "ended_by_user" are
/// "the other side ended the session".
std::string session_end_reason(std::string_view reason);

/// The permissions a refusal lists: screen, input and clipboard.
inline constexpr Permissions kRefusalPermissions{.screen = true, .input = true, .clipboard = true};

/// What an answer to the service needs.
struct ResponseContext {
  SignalingHandle signaling;
  std::shared_ptr<const DeviceEnrolment> device;
  std::string session_id;
};

/// Sends the signed "session.response" (to the service): "screen" is always granted; `relay_rtt_ms`
/// is left out when empty. "signaling connection closed" when the connection has ended.
Result<void> session_response(const ResponseContext& context, bool accept, const Permissions& permissions,
                              std::string_view reason, const std::map<std::string, std::uint32_t>& relay_rtt_ms);

/// A refusal: `session_response` with accept false and no round trips.
Result<void> refuse_session_request(const ResponseContext& context, const Permissions& permissions,
                                    std::string_view reason);

/// Remembers a viewer in the account's address book with the four permissions input, clipboard,
/// files and restart. Only informs: the outcome is ignored.
boost::asio::awaitable<void> add_to_address_book(Account account, std::string public_id, Permissions granted);

/// A one-time password's registration: the hashing takes longer than the rest of a session's
/// admission, so it is made once per password rather than while a viewer waits.
struct OneTimeRecord {
  std::string password;
  crypto::PasswordRecord record;
};

/// Makes the current one-time password's record unless the engine holds it already. Blocks
/// (password hashing).
Result<crypto::PasswordRecord> one_time_password_record(EngineParts& engine);

/// The password a hosted session checks: the permanent one when `unattended` is on and one is set
/// ("the permanent password is missing" when its record is gone), else the current one-time
/// password. Each verifier counts failed attempts on its own. Blocks (password hashing).
Result<crypto::PasswordVerifier> host_password_verifier(EngineParts& engine, const EngineConfig& config);

/// Handles one "srv.session_request" (already checked against the service's keys), from the access
/// policy to the end of the hosted session. Failures end this request alone: "malformed envelope",
/// "signaling is down", "bad viewer key", "inconsistent viewer identity", "signaling connection
/// closed", "timed out waiting for the control plane", "signaling closed", "the viewer did not
/// connect in time", "the permanent password is missing", or a step's own text. The request, and
/// the hosted session, run on an executor of their own (`EngineParts::session_executor`).
boost::asio::awaitable<Result<void>> handle_session_request(std::shared_ptr<EngineParts> engine,
                                                            std::shared_ptr<const DeviceEnrolment> device,
                                                            proto::CpKeys keys, proto::Envelope request);

/// The task the signaling loop starts for each request: `handle_session_request`, its failure
/// written as the diagnostic line "hosted session ended with an error: " and the text.
boost::asio::awaitable<void> run_incoming_session(std::shared_ptr<EngineParts> engine,
                                                  std::shared_ptr<const DeviceEnrolment> device, proto::CpKeys keys,
                                                  proto::Envelope request);

}  // namespace tw::engine
