/*
 * Converts path probes, LAN challenges and LAN proofs to and from fixed byte layouts, and builds
 * the message behind a proof. Each datagram is a kind byte followed by its fields without
 * separators, so the parsers rely on exact sizes and fixed offsets. An encoder and its parser must
 * change together, along with the size constants in the header.
 */
#include "tw/proto/probe.hpp"

#include <algorithm>

#include "tw/common/labels.hpp"
#include "tw/crypto/sha256.hpp"

namespace tw::proto {

ProbeTag probe_tag(const SessionId& session_id) {
  crypto::Sha256 sha;
  // Hashing runs over the label first and the id second; another order would give a tag the other
  // PC does not recognise.
  sha.update(labels::kProbeTag);
  sha.update(session_id);
  const auto digest = sha.finish();
  ProbeTag tag{};
  std::copy_n(digest.begin(), tag.size(), tag.begin());
  return tag;
}

std::vector<std::uint8_t> encode_path_probe(std::uint8_t kind, const ProbeId& id, const ProbeTag& tag) {
  std::vector<std::uint8_t> out;
  out.reserve(kPathProbeSize);
  out.push_back(kind);
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::optional<PathProbe> parse_path_probe(std::span<const std::uint8_t> bytes) {
  // The size is tested first, so bytes[0] is not read from an empty span.
  if (bytes.size() != kPathProbeSize || (bytes[0] != kPathProbe && bytes[0] != kPathProbeReply)) {
    return std::nullopt;
  }
  PathProbe p;
  p.kind = bytes[0];
  std::copy_n(bytes.begin() + 1, 8, p.id.begin());
  // One kind byte and 8 id bytes put the tag at offset 9, and 9 + 8 gives the full 17.
  std::copy_n(bytes.begin() + 9, 8, p.tag.begin());
  return p;
}

std::vector<std::uint8_t> encode_lan_auth_frame(const LanChallenge& frame) {
  std::vector<std::uint8_t> out;
  out.reserve(kLanChallengeSize);
  out.push_back(kLanChallenge);
  out.insert(out.end(), frame.nonce.begin(), frame.nonce.end());
  out.insert(out.end(), frame.tag.begin(), frame.tag.end());
  return out;
}

std::vector<std::uint8_t> encode_lan_auth_frame(const LanProof& frame) {
  std::vector<std::uint8_t> out;
  out.reserve(kLanProofSize);
  out.push_back(kLanProof);
  out.insert(out.end(), frame.nonce.begin(), frame.nonce.end());
  out.insert(out.end(), frame.signature.begin(), frame.signature.end());
  return out;
}

LanAuthFrame parse_lan_auth_frame(std::span<const std::uint8_t> bytes) {
  // Both tests below read bytes[0], which an empty datagram does not have.
  if (bytes.empty()) return {};
  if (bytes[0] == kLanChallenge && bytes.size() == kLanChallengeSize) {
    LanChallenge c;
    std::copy_n(bytes.begin() + 1, 16, c.nonce.begin());
    // 1 + 16 puts the tag at 17, and 17 + 8 is the challenge size of 25.
    std::copy_n(bytes.begin() + 17, 8, c.tag.begin());
    return c;
  }
  if (bytes[0] == kLanProof && bytes.size() == kLanProofSize) {
    LanProof p;
    std::copy_n(bytes.begin() + 1, 16, p.nonce.begin());
    // The signature also starts at 17, and 17 + 64 is the proof size of 81.
    std::copy_n(bytes.begin() + 17, 64, p.signature.begin());
    return p;
  }
  return {};
}

std::array<std::uint8_t, kLanProofMessageSize> lan_proof_message(const Nonce& nonce, const ProbeTag& tag,
                                                                 const PublicKey& key_at_40,
                                                                 const PublicKey& key_at_72) {
  std::array<std::uint8_t, kLanProofMessageSize> m{};
  // Each copy continues where the last one ended, so the label's length fixes every later offset.
  // It has to be 16 bytes: 16 + 16 + 8 puts the first key at 40, the second follows at 72, and the
  // message ends at 104.
  auto it = std::copy(labels::kLanProof.begin(), labels::kLanProof.end(), m.begin());
  it = std::copy(nonce.begin(), nonce.end(), it);
  it = std::copy(tag.begin(), tag.end(), it);
  it = std::copy(key_at_40.begin(), key_at_40.end(), it);
  std::copy(key_at_72.begin(), key_at_72.end(), it);
  return m;
}

}  // namespace tw::proto
