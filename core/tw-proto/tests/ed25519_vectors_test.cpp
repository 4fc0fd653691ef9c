// RFC 8032 section 7.1 Ed25519 vectors: the signature primitive behind tickets and envelopes.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "tw/common/encoding.hpp"

namespace {

using tw::common::hex_decode;
using tw::common::hex_encode;

// All values are hex text: a 32-byte seed, its 32-byte public key, a message of any length and a
// 64-byte signature.
struct Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

const Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad"
     "9bef1177331a704"},
};

// Calls libsodium directly, so a failure here points at the library or the hex helpers and not at
// the project's own signing code.
TEST(Ed25519Vectors, KeysSignaturesAndVerification) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto seed = hex_decode(v.secret).value();
    // The first vector has an empty message, so hex_decode must give an empty result for "" and
    // not a failure, or value() would throw.
    const auto message = hex_decode(v.message).value();
    unsigned char pk[32], sk[64], sig[64];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    EXPECT_EQ(hex_encode(pk), v.public_key);
    // Ed25519 signatures are deterministic, which is why the result can be compared with a fixed
    // text. The null argument drops the length output, which is 64 here.
    crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk);
    EXPECT_EQ(hex_encode(sig), v.signature);
    EXPECT_EQ(crypto_sign_verify_detached(sig, message.data(), message.size(), pk), 0);
    // Byte 63 is the top byte of S, stored in little-endian order. In TEST 1 it goes from 0x0b to
    // 0x1b.
    sig[63] ^= 0x10;  // S no longer canonical or no longer valid
    EXPECT_NE(crypto_sign_verify_detached(sig, message.data(), message.size(), pk), 0);
  }
}

}  // namespace
