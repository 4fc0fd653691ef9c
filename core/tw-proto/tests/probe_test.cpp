/*
 * Checks the byte layouts used to probe a path and to prove identity on a local network, along
 * with the session UUID parser they depend on. Expected bytes are written out by hand or computed
 * with libsodium, so an encoder and a parser that shared the same mistake would still fail. The
 * parsers are tried one byte too short and one too long, because these frames have exact lengths.
 */
#include "tw/proto/probe.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "tw/common/labels.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/proto/session_id.hpp"

namespace tw::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes a frame of n bytes with a chosen kind byte and filler behind it. The guard lets n be 0,
// where there is no first byte to write.
Bytes filled(std::size_t n, std::uint8_t first, std::uint8_t fill = 0xAB) {
  Bytes b(n, fill);
  if (n) b[0] = first;
  return b;
}

// Parsed while the program starts, without a check, so the tests that use it rely on this text
// being valid.
const SessionId kSid = *parse_session_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

// Dashes are ignored wherever they stand, even doubled, leading or trailing; only the 32 hex
// digits count. A space or a plus sign is a wrong character and is not skipped.
TEST(SessionUuid, ParsesDigitsWithAnyDashesAndEitherCase) {
  const SessionId expected{0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                           0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", true},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
      {"--0f-1e2d3c4b5a6978879-6a5b4c3d2e1f0---", true},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f", false},    // 31 digits
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f00", false},  // 33 digits
      {"0f1e2d3c4b5a69788796a5b4c3d2e1fg", false},   // a letter beyond f
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f ", false},
      {"+f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto id = parse_session_uuid(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id && c.ok) {
      EXPECT_EQ(*id, expected) << c.text;
    }
  }
}

TEST(ProbeTag, IsTheHashPrefixOfLabelAndSessionId) {
  // Rebuilds the hash input by hand: a 17-byte label followed by the 16 id bytes, 33 in all. The
  // tag has to equal the first 8 bytes of that SHA-256 digest.
  Bytes input(labels::kProbeTag.begin(), labels::kProbeTag.end());
  input.insert(input.end(), kSid.begin(), kSid.end());
  ASSERT_EQ(input.size(), 33u);
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), input.data(), input.size());
  const auto tag = probe_tag(kSid);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), digest.begin()));
  SessionId other = kSid;
  // Flipping one bit in the last byte shows that the hash reaches the end of the id.
  other[15] ^= 1;
  EXPECT_NE(probe_tag(other), tag);
}

TEST(PathProbe, EncodesItsLayoutAndParsesOnlyExactFrames) {
  const ProbeId id{1, 2, 3, 4, 5, 6, 7, 8};
  const ProbeTag tag{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  // The layout is one kind byte, 8 id bytes and 8 tag bytes, which makes 17.
  const Bytes expected{0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  EXPECT_EQ(encode_path_probe(kPathProbeReply, id, tag), expected);
  const auto parsed = parse_path_probe(expected);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (PathProbe{kPathProbeReply, id, tag}));

  struct Case {
    Bytes bytes;
    bool ok;
  };
  // Kinds 1 and 2 are accepted, and only at exactly 17 bytes.
  const Case cases[] = {
      {filled(17, 0x01), true},  {filled(17, 0x02), true},  {filled(17, 0x03), false}, {filled(17, 0x00), false},
      {filled(18, 0x01), false}, {filled(16, 0x01), false}, {Bytes{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_path_probe(c.bytes).has_value(), c.ok)
        << c.bytes.size() << " bytes, kind " << int(c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

// A challenge takes 1 + 16 + 8 = 25 bytes for kind, nonce and tag. A proof takes 1 + 16 + 64 = 81
// bytes for kind, nonce and signature.
TEST(LanAuthFrame, EncodesBothVariantsAndParsesOnlyExactLengths) {
  LanChallenge ch;
  for (int i = 0; i < 16; ++i) ch.nonce[i] = static_cast<std::uint8_t>(0x10 + i);
  ch.tag = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
  const Bytes ch_bytes = encode_lan_auth_frame(ch);
  Bytes expected{0x04};
  for (int i = 0; i < 16; ++i) expected.push_back(static_cast<std::uint8_t>(0x10 + i));
  expected.insert(expected.end(), {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7});
  EXPECT_EQ(ch_bytes, expected);
  EXPECT_EQ(std::get<LanChallenge>(parse_lan_auth_frame(ch_bytes)), ch);

  LanProof pr;
  pr.nonce = ch.nonce;
  // Each signature byte holds its own index, so offsets 17 and 80 must read 0 and 63 if the
  // signature fills the frame's tail.
  for (int i = 0; i < 64; ++i) pr.signature[i] = static_cast<std::uint8_t>(i);
  const Bytes pr_bytes = encode_lan_auth_frame(pr);
  ASSERT_EQ(pr_bytes.size(), 81u);
  EXPECT_EQ(pr_bytes[0], 0x05);
  EXPECT_EQ(pr_bytes[17], 0);
  EXPECT_EQ(pr_bytes[80], 63);
  EXPECT_EQ(std::get<LanProof>(parse_lan_auth_frame(pr_bytes)), pr);

  // Besides lengths that are off by one, the list gives each kind the other one's length, so a
  // length can't stand in for a matching kind.
  const Bytes invalid[] = {filled(24, 0x04), filled(26, 0x04), filled(80, 0x05), filled(82, 0x05),
                           filled(25, 0x05), filled(81, 0x04), Bytes{}};
  for (const auto& b : invalid) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_lan_auth_frame(b))) << b.size();
  }
}

TEST(LanProofMessage, BothEndsBuildTheSameSignedBytes) {
  const auto challenger = *crypto::SigningKey::generate();
  const auto prover = *crypto::SigningKey::generate();
  Nonce nonce{};
  nonce.fill(0x5A);
  const auto tag = probe_tag(kSid);
  // The prover puts its peer (the challenger) at 40 and itself at 72; the challenger the same.
  const auto signed_by_prover = lan_proof_message(nonce, tag, challenger.public_key(), prover.public_key());
  const auto checked_by_challenger = lan_proof_message(nonce, tag, challenger.public_key(), prover.public_key());
  EXPECT_EQ(signed_by_prover, checked_by_challenger);
  // The signed message has fixed offsets: label and newline in the first 16 bytes, nonce at 16,
  // tag at 32, then the challenger's key at 40 and the prover's at 72. Both ends must pass the
  // keys in this order or the signature won't verify.
  EXPECT_TRUE(std::equal(labels::kLanProof.begin(), labels::kLanProof.end(), signed_by_prover.begin()));
  EXPECT_EQ(signed_by_prover[15], '\n');
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), signed_by_prover.begin() + 16));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), signed_by_prover.begin() + 32));
  EXPECT_TRUE(
      std::equal(challenger.public_key().begin(), challenger.public_key().end(), signed_by_prover.begin() + 40));
  EXPECT_TRUE(std::equal(prover.public_key().begin(), prover.public_key().end(), signed_by_prover.begin() + 72));

  const auto sig = prover.sign(signed_by_prover);
  EXPECT_TRUE(crypto::verify_signature(prover.public_key(), checked_by_challenger, sig));
  // Swapped keys give another message: a proof cannot be reflected back to its challenger.
  const auto swapped = lan_proof_message(nonce, tag, prover.public_key(), challenger.public_key());
  EXPECT_FALSE(crypto::verify_signature(prover.public_key(), swapped, sig));
}

}  // namespace
}  // namespace tw::proto
