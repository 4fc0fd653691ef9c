/*
 * Checks Ed25519 signing, verification and key loading, first against a published vector and then
 * with freshly generated keys. The generated-key tests start from a case that must pass and change
 * one input at a time, so a refusal can be traced to that input.
 */
#include "tw/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tw/common/encoding.hpp"

namespace tw::crypto {
namespace {

// Dereferences the decoded value without a check, so callers must pass valid hex.
std::vector<std::uint8_t> hex(std::string_view text) { return *common::hex_decode(text); }

// The text must decode to at most N bytes; a shorter one leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view text) {
  auto v = hex(text);
  std::array<std::uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// RFC 8032, section 7.1, test 1.
TEST(Ed25519, PublishedVectorSignsAndVerifies) {
  const auto seed = arr<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto expected_public = arr<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto expected_sig = arr<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  const auto key = SigningKey::from_seed(seed);
  EXPECT_EQ(key.public_key(), expected_public);
  // The vector's message is empty.
  EXPECT_EQ(key.sign({}), expected_sig);
  EXPECT_TRUE(verify_signature(expected_public, {}, expected_sig));
  EXPECT_TRUE(is_valid_public_key(expected_public));
}

TEST(Ed25519, RejectsTamperedMessagesWrongKeysAndBadPoints) {
  const auto key = *SigningKey::generate();
  const auto other = *SigningKey::generate();
  const std::vector<std::uint8_t> msg{1, 2, 3};
  const auto sig = key.sign(msg);
  EXPECT_TRUE(verify_signature(key.public_key(), msg, sig));
  EXPECT_FALSE(verify_signature(other.public_key(), msg, sig));
  const std::vector<std::uint8_t> changed{1, 2, 4};
  EXPECT_FALSE(verify_signature(key.public_key(), changed, sig));
  auto bad_sig = sig;
  // Byte 63 is the top byte of the little-endian S half, so this shifts S by 2^252 and leaves R as
  // it was.
  bad_sig[63] ^= 0x10;
  EXPECT_FALSE(verify_signature(key.public_key(), msg, bad_sig));
  EXPECT_FALSE(is_valid_public_key(Ed25519PublicKey{}));  // the identity point is refused
}

TEST(Ed25519, SecretFormRoundTripsAndChecksItsHalves) {
  const auto key = *SigningKey::generate();
  std::vector<std::uint8_t> secret(key.seed().begin(), key.seed().end());
  secret.insert(secret.end(), key.public_key().begin(), key.public_key().end());
  auto back = SigningKey::from_secret(secret);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key(), key.public_key());
  // Bytes 32 to 63 hold the public key, so byte 40 no longer fits the seed.
  secret[40] ^= 1;
  EXPECT_FALSE(SigningKey::from_secret(secret));
  EXPECT_FALSE(SigningKey::from_secret(std::span(secret).first(32)));
}

}  // namespace
}  // namespace tw::crypto
