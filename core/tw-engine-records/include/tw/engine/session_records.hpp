#pragma once
/// The bodies of the signaling messages that broker a session: the request a host receives, its
/// answer, the candidate exchange and the end of a session.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/json.hpp"
#include "tw/common/result.hpp"
#include "tw/engine/permissions.hpp"

namespace tw::engine {

/// One device as the service describes it.
struct PeerInfo {
  std::string device_id;
  std::string public_id;
  std::string name;
  std::string os;
  /// SHA-256 of the key as 32 upper-case hex pairs joined by ":".
  std::string fingerprint;
  /// Ed25519 public key, base64url without padding.
  std::string public_key;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

/// The user signed in on the asking device.
struct ViewerUser {
  std::string display_name;
  std::string email;
  bool email_verified = false;

  friend bool operator==(const ViewerUser&, const ViewerUser&) = default;
};

/// Permission names to booleans as they travel in control-plane bodies. Every key read is kept.
using PermissionMap = std::map<std::string, bool, std::less<>>;

/// One request to connect to this device.
struct SessionRequest {
  std::string session_id;
  std::string mode;
  std::int64_t expires_at = 0;
  PeerInfo viewer;
  ViewerUser viewer_user;
  bool same_account = false;
  bool in_address_book = false;
  /// Permissions remembered for this viewer; none when absent or null.
  std::optional<PermissionMap> preset;

  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};

/// The host's answer to a request.
struct SessionResponse {
  bool accept = false;
  Permissions permissions;
  std::string reason;
  /// Round-trip times to the service's relays, by relay name.
  std::map<std::string, std::uint32_t> relay_rtt_ms;
};

/// The sender's transport candidates, each a socket address as text.
struct Candidates {
  std::vector<std::string> candidates;

  friend bool operator==(const Candidates&, const Candidates&) = default;
};

/// The end of a session; an empty reason is an end by the service.
struct Ended {
  std::string reason;

  friend bool operator==(const Ended&, const Ended&) = default;
};

Result<PeerInfo> deserialize_peer_info(std::string_view text);
Result<PeerInfo> deserialize_peer_info(const json::Value& value);
inline Result<PeerInfo> deserialize_peer_info(const std::string& text) {
  return deserialize_peer_info(std::string_view(text));
}
Result<ViewerUser> deserialize_viewer_user(std::string_view text);
Result<SessionRequest> deserialize_session_request(std::string_view text);
Result<Candidates> deserialize_candidates(std::string_view text);
Result<Ended> deserialize_ended(std::string_view text);

std::string serialize_session_response(const SessionResponse& response);
std::string serialize_candidates(const Candidates& candidates);

/// The permission map written for a granted set: all six names, "screen" always true.
std::string serialize_permission_map(const Permissions& permissions);

// The JSON forms, also for use inside other records.

constexpr auto json_type(json::Tag<PeerInfo>) {
  using json::field;
  return json::record<PeerInfo>("PeerInfo", field("device_id", &PeerInfo::device_id),
                                field("public_id", &PeerInfo::public_id), field("name", &PeerInfo::name),
                                field("os", &PeerInfo::os), field("fingerprint", &PeerInfo::fingerprint),
                                field("public_key", &PeerInfo::public_key));
}

constexpr auto json_type(json::Tag<ViewerUser>) {
  using json::field;
  return json::record<ViewerUser>("ViewerUser", field("display_name", &ViewerUser::display_name),
                                  field("email", &ViewerUser::email),
                                  field("email_verified", &ViewerUser::email_verified));
}

constexpr auto json_type(json::Tag<SessionRequest>) {
  using json::field;
  using R = SessionRequest;
  return json::record<R>("SessionRequest", field("session_id", &R::session_id), field("mode", &R::mode),
                         field("expires_at", &R::expires_at), field("viewer", &R::viewer),
                         field("viewer_user", &R::viewer_user), field("same_account", &R::same_account),
                         field("in_address_book", &R::in_address_book), field("preset", &R::preset).defaulted());
}

constexpr auto json_type(json::Tag<Candidates>) {
  using json::field;
  return json::record<Candidates>("Candidates", field("candidates", &Candidates::candidates));
}

constexpr auto json_type(json::Tag<Ended>) {
  using json::field;
  return json::record<Ended>("Ended", field("reason", &Ended::reason).defaulted());
}

}  // namespace tw::engine
