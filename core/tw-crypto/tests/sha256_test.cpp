/*
 * Checks SHA-256 against known digests, hashing each message in one call and again through an
 * incremental object fed in pieces. A second test reuses one object after it has finished. Both
 * draw on one table, and the second picks its entries by index, so the first two rows must keep
 * their places.
 */
#include "tw/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tw/common/encoding.hpp"

namespace tw::crypto {
namespace {

struct Vector {
  std::string message;
  std::string_view digest;
};

// FIPS 180-2 appendix B and the NIST example set: empty, one block, two blocks (with the padding
// spilling into the second), and a long message.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, PublishedVectorsInOneCallAndInPieces) {
  for (const auto& v : kVectors) {
    // Sixteen characters identify the message without printing a million of them on a failure.
    const auto label = v.message.substr(0, 16) + " (" + std::to_string(v.message.size()) + " bytes)";
    EXPECT_EQ(common::hex_encode(sha256(v.message)), v.digest) << label;
    // Pieces that straddle the 64-byte block boundary every way.
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 1000u}) {
      Sha256 sha;
      // The empty message skips this loop, so finish() is also tested with no update() before it.
      for (std::size_t at = 0; at < v.message.size(); at += piece) {
        // substr shortens the last piece: 56 bytes in threes end with 2 bytes at offset 54.
        sha.update(std::string_view(v.message).substr(at, piece));
      }
      EXPECT_EQ(common::hex_encode(sha.finish()), v.digest) << label << " in pieces of " << piece;
    }
  }
}

TEST(Sha256, FinishStartsOver) {
  Sha256 sha;
  sha.update("ab");
  EXPECT_EQ(common::hex_encode(sha.finish()), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
  sha.update("abc");
  EXPECT_EQ(common::hex_encode(sha.finish()), kVectors[1].digest);
  // With nothing added since the last finish(), the digest is that of the empty message.
  EXPECT_EQ(common::hex_encode(sha.finish()), kVectors[0].digest);
}

}  // namespace
}  // namespace tw::crypto
