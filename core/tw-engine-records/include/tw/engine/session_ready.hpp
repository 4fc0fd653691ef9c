#pragma once
/// What the service tells a device about a session it brokers: the session-ready record with its
/// relays, the relay list and the answer of opening a session.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/json.hpp"
#include "tw/common/result.hpp"
#include "tw/engine/session_records.hpp"

namespace tw::engine {

/// One relay of a session as the service describes it, with this session's access token; the
/// engine makes the transport's relay targets of it (`relay_endpoints`).
struct RelayInfo {
  std::string id;
  std::string region;
  std::string host;
  std::uint16_t udp_port = 0;
  /// 0 when the relay has no TCP service.
  std::uint16_t tcp_port = 0;
  std::string token;

  friend bool operator==(const RelayInfo&, const RelayInfo&) = default;
};

/// The JSON form, also inside other records; no error quotes a string it found, since a token
/// shifted into the wrong place would be shown.
constexpr auto json_type(json::Tag<RelayInfo>) {
  using json::field;
  return json::record<RelayInfo>("RelayInfo", field("id", &RelayInfo::id), field("region", &RelayInfo::region),
                                 field("host", &RelayInfo::host), field("udp_port", &RelayInfo::udp_port),
                                 field("tcp_port", &RelayInfo::tcp_port), field("token", &RelayInfo::token).secret())
      .redact_strings();
}

/// Everything a device needs to connect to the other device of a session.
struct SessionReady {
  std::string session_id;
  std::string role;
  std::string mode;
  std::string ticket;
  std::int64_t ticket_expires_at = 0;
  std::vector<RelayInfo> relays;
  std::vector<std::string> stun;
  PeerInfo peer;
  /// Empty when the record had none.
  PermissionMap permissions;

  friend bool operator==(const SessionReady&, const SessionReady&) = default;
};

/// One element of the service's relay list.
struct RelayEntry {
  std::string id;
  std::string region;
  std::string host;
  std::uint16_t udp_port = 0;

  friend bool operator==(const RelayEntry&, const RelayEntry&) = default;
};

/// The answer of opening a session.
struct SessionOut {
  std::string session_id;

  friend bool operator==(const SessionOut&, const SessionOut&) = default;
};

/// From the text of a signaling body (only white space may follow) or from a parsed answer.
Result<SessionReady> deserialize_session_ready(std::string_view text);
Result<SessionReady> deserialize_session_ready(const json::Value& value);
inline Result<SessionReady> deserialize_session_ready(const std::string& text) {
  return deserialize_session_ready(std::string_view(text));
}
Result<RelayInfo> deserialize_relay_info(std::string_view text);
Result<RelayInfo> deserialize_relay_info(const json::Value& value);
inline Result<RelayInfo> deserialize_relay_info(const std::string& text) {
  return deserialize_relay_info(std::string_view(text));
}
Result<RelayEntry> deserialize_relay_entry(const json::Value& value);
Result<SessionOut> deserialize_session_out(const json::Value& value);

/// Reads the "relays" array of the relay-list answer; an answer without it reads as null.
Result<std::vector<RelayEntry>> deserialize_relay_list(const json::Value& answer);

// The JSON forms, also for use inside other records.

constexpr auto json_type(json::Tag<SessionReady>) {
  using json::field;
  using R = SessionReady;
  return json::record<R>("SessionReady", field("session_id", &R::session_id), field("role", &R::role),
                         field("mode", &R::mode), field("ticket", &R::ticket).secret(),
                         field("ticket_expires_at", &R::ticket_expires_at), field("relays", &R::relays),
                         field("stun", &R::stun), field("peer", &R::peer),
                         field("permissions", &R::permissions).defaulted())
      .redact_strings();
}

constexpr auto json_type(json::Tag<RelayEntry>) {
  using json::field;
  return json::record<RelayEntry>("RelayEntry", field("id", &RelayEntry::id), field("region", &RelayEntry::region),
                                  field("host", &RelayEntry::host), field("udp_port", &RelayEntry::udp_port));
}

constexpr auto json_type(json::Tag<SessionOut>) {
  using json::field;
  return json::record<SessionOut>("SessionOut", field("session_id", &SessionOut::session_id));
}

}  // namespace tw::engine
