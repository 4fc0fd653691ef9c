#pragma once
/// Datagrams between the two PCs on a direct path: path probes, the LAN identity challenge and its
/// signed proof. Exact lengths; anything else is not of the kind and is dropped by the caller.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tw/proto/session_id.hpp"

namespace tw::proto {

using ProbeTag = std::array<std::uint8_t, 8>;
using ProbeId = std::array<std::uint8_t, 8>;
using Nonce = std::array<std::uint8_t, 16>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

/// First bytes of the path-layer datagrams (the relay kinds live in relayframe.hpp).
inline constexpr std::uint8_t kPathProbe = 0x01;
inline constexpr std::uint8_t kPathProbeReply = 0x02;
inline constexpr std::uint8_t kLanChallenge = 0x04;
inline constexpr std::uint8_t kLanProof = 0x05;

inline constexpr std::size_t kPathProbeSize = 17;
inline constexpr std::size_t kLanChallengeSize = 25;
inline constexpr std::size_t kLanProofSize = 81;
inline constexpr std::size_t kLanProofMessageSize = 104;

/// The session's probe tag: the first 8 bytes of SHA-256 over the probe-tag label and the id.
ProbeTag probe_tag(const SessionId& session_id);

struct PathProbe {
  std::uint8_t kind = kPathProbe;  ///< kPathProbe or kPathProbeReply
  ProbeId id{};
  ProbeTag tag{};
  friend bool operator==(const PathProbe&, const PathProbe&) = default;
};

std::vector<std::uint8_t> encode_path_probe(std::uint8_t kind, const ProbeId& id, const ProbeTag& tag);
std::optional<PathProbe> parse_path_probe(std::span<const std::uint8_t> bytes);

struct LanChallenge {
  Nonce nonce{};
  ProbeTag tag{};
  friend bool operator==(const LanChallenge&, const LanChallenge&) = default;
};

struct LanProof {
  Nonce nonce{};
  Signature signature{};
  friend bool operator==(const LanProof&, const LanProof&) = default;
};

/// A parsed LAN frame; monostate for anything that is neither variant.
using LanAuthFrame = std::variant<std::monostate, LanChallenge, LanProof>;

std::vector<std::uint8_t> encode_lan_auth_frame(const LanChallenge& frame);
std::vector<std::uint8_t> encode_lan_auth_frame(const LanProof& frame);
LanAuthFrame parse_lan_auth_frame(std::span<const std::uint8_t> bytes);

/// The 104 bytes that the prover signs and the challenger verifies. The challenger's key goes at
/// offset 40 and the prover's at 72, so both ends build the same message.
std::array<std::uint8_t, kLanProofMessageSize> lan_proof_message(const Nonce& nonce, const ProbeTag& tag,
                                                                 const PublicKey& key_at_40,
                                                                 const PublicKey& key_at_72);

}  // namespace tw::proto
