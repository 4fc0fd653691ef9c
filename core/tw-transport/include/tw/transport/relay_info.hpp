#pragma once
/// One relay of a session as the service describes it, with this session's access token: the
/// engine reads it from the session-ready record, the transport makes relay targets of it.

#include <cstdint>
#include <string>

#include "tw/common/json.hpp"

namespace tw::transport {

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

}  // namespace tw::transport
