/*
 * Builds the frames sent to a relay and sorts the bytes that come back into one of the RelayFrame
 * alternatives. Register, data and ping frames share an 18-byte header of kind, 16-byte session id
 * and role, while a probe carries just its kind and an 8-byte id. Parsing switches on the first
 * byte and then checks the length; input that fails either check yields the empty alternative, so
 * there is no separate error value.
 */
#include "tw/proto/relayframe.hpp"

#include <algorithm>

namespace tw::proto {

namespace {
std::vector<std::uint8_t> relay_header(std::uint8_t kind, const SessionId& session_id, Role role, std::size_t extra) {
  std::vector<std::uint8_t> out;
  out.reserve(kRelayHeaderSize + extra);
  out.push_back(kind);
  out.insert(out.end(), session_id.begin(), session_id.end());
  out.push_back(static_cast<std::uint8_t>(role));
  return out;
}
}  // namespace

std::vector<std::uint8_t> encode_relay_register(const SessionId& session_id, Role role,
                                                std::span<const std::uint8_t> token) {
  auto out = relay_header(kRelayHello, session_id, role, token.size());
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

std::vector<std::uint8_t> encode_relay_data(const SessionId& session_id, Role role,
                                            std::span<const std::uint8_t> payload) {
  auto out = relay_header(kRelayData, session_id, role, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> encode_relay_ping(const SessionId& session_id, Role role) {
  return relay_header(kRelayPing, session_id, role, 0);
}

std::vector<std::uint8_t> encode_relay_probe(const ProbeId& probe_id) {
  std::vector<std::uint8_t> out;
  out.reserve(kRelayProbeSize);
  out.push_back(kRelayProbe);
  out.insert(out.end(), probe_id.begin(), probe_id.end());
  return out;
}

RelayFrame parse_relay_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  switch (bytes[0]) {
    case kRelayData:
      if (bytes.size() >= kRelayHeaderSize) {
        RelayData d;
        std::copy_n(bytes.begin() + 1, 16, d.session_id.begin());
        // The role is passed on as the raw byte, with no check against Role, so the caller has to
        // judge its value.
        d.role = bytes[17];
        // The payload is a view into bytes, so the caller's buffer must outlive the returned
        // frame.
        d.payload = bytes.subspan(kRelayHeaderSize);
        return d;
      }
      break;
    case kRelayPong:
      if (bytes.size() >= 19) {
        RelayPong p;
        std::copy_n(bytes.begin() + 1, 16, p.field.begin());
        p.byte = bytes[17];
        p.flag = bytes[18] != 0;
        return p;
      }
      break;
    case kRelayStatus:
      if (bytes.size() >= 2) return RelayStatus{bytes[1]};
      break;
    case kRelayProbeReply:
      if (bytes.size() == kRelayProbeSize) {
        RelayProbeReply r;
        std::copy_n(bytes.begin() + 1, 8, r.id.begin());
        return r;
      }
      break;
    default: break;
  }
  return {};
}

}  // namespace tw::proto
