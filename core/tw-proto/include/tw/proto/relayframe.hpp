#pragma once
/// Frames between a PC and a relay of the service, as UDP datagrams or, on the TLS stream of the
/// relay over TCP, each behind a 16-bit big-endian length.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tw/proto/probe.hpp"
#include "tw/proto/session_id.hpp"

namespace tw::proto {

inline constexpr std::uint8_t kRelayHello = 0xF1;
inline constexpr std::uint8_t kRelayData = 0xF2;
inline constexpr std::uint8_t kRelayPing = 0xF3;
inline constexpr std::uint8_t kRelayPong = 0xF4;
inline constexpr std::uint8_t kRelayStatus = 0xF5;
inline constexpr std::uint8_t kRelayProbe = 0xF6;
inline constexpr std::uint8_t kRelayProbeReply = 0xF7;

/// Kind, session id and role byte: the header of hello, data and ping frames.
inline constexpr std::size_t kRelayHeaderSize = 18;
inline constexpr std::size_t kRelayProbeSize = 9;
/// The largest frame the 16-bit length of the TCP framing can carry.
inline constexpr std::size_t kMaxStreamFrame = 65535;

std::vector<std::uint8_t> encode_relay_register(const SessionId& session_id, Role role,
                                                std::span<const std::uint8_t> token);
std::vector<std::uint8_t> encode_relay_data(const SessionId& session_id, Role role,
                                            std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_relay_ping(const SessionId& session_id, Role role);
std::vector<std::uint8_t> encode_relay_probe(const ProbeId& probe_id);

/// Relay data; the payload views the parsed bytes. A PC does not check the id or role it carries.
struct RelayData {
  SessionId session_id{};
  std::uint8_t role = 0;
  std::span<const std::uint8_t> payload;
};

/// A pong; what its fields mean is the relay's business: a PC acts only on its arrival.
struct RelayPong {
  std::array<std::uint8_t, 16> field{};
  std::uint8_t byte = 0;
  bool flag = false;
  friend bool operator==(const RelayPong&, const RelayPong&) = default;
};

struct RelayStatus {
  std::uint8_t code = 0;
  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

struct RelayProbeReply {
  ProbeId id{};
  friend bool operator==(const RelayProbeReply&, const RelayProbeReply&) = default;
};

/// A frame a PC receives from a relay; monostate for anything else, the PC-to-relay kinds included.
using RelayFrame = std::variant<std::monostate, RelayData, RelayPong, RelayStatus, RelayProbeReply>;

RelayFrame parse_relay_frame(std::span<const std::uint8_t> bytes);

}  // namespace tw::proto
