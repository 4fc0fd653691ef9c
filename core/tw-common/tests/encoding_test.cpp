/*
 * Pins the base64url, base64 and hex codecs as strict pairs: plain bytes encode to one text, that
 * text decodes back, and other spellings of the same bytes are refused, except that hex may be
 * read in either case.
 */
#include "tw/common/encoding.hpp"

#include <gtest/gtest.h>

namespace tw::common {
namespace {

std::string str(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

// The last row reaches both url-only characters: fb ff splits into the six-bit groups 62, 63 and
// 60, written as - _ 8.
TEST(Base64Url, RoundTripsEveryLengthRemainder) {
  // RFC 4648 section 10 vectors, in the url alphabet without padding.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64url_encode(as_bytes(plain)), coded);
    EXPECT_EQ(str(base64url_decode(coded)), plain);
  }
}

// Unused low bits must be zero: h is 33, binary 100001, so "Zh" leaves 0001 over after one byte. A
// lone "Z" holds six bits, too few for a byte.
TEST(Base64Url, RefusesNonCanonicalText) {
  for (const char* bad : {"Zg==", "Zh", "Zm9", "Z", "Zm9v+", "Zm/v", "Zm 9", "Zm9=", "Zm8="}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(Base64, RoundTripsWithCanonicalPadding) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {"\xfb\xff", "+/8="}};
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), coded);
    EXPECT_EQ(str(base64_decode(coded)), plain);
  }
}

// Padding must fill the last group of four exactly and end the text, so two padded texts joined
// together are refused.
TEST(Base64, RefusesNonCanonicalText) {
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Zm8", "Zg===", "====", "Z===", "Zm9v-_8=", "Zg==Zg==", "=Zg=", "Zm9vYg=\n"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const Bytes b{0x00, 0xAB, 0x7f, 0xff};
  EXPECT_EQ(hex_encode(b), "00ab7fff");
  EXPECT_EQ(hex_decode("00AB7fFF"), b);
  // An odd digit count leaves half a byte.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

}  // namespace
}  // namespace tw::common
