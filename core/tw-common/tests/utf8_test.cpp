/*
 * Checks UTF-8 decoding one character at a time, then over whole texts, and finally encoding.
 * Malformed input is expected to yield the replacement character along with the number of bytes to
 * skip, which is what lets the lossy decoder carry on where the strict one gives up.
 */
#include "tw/common/utf8.hpp"

#include <gtest/gtest.h>

namespace tw::common {
namespace {

// The first character of each text: what it decodes to and how many bytes it takes.
TEST(Utf8, DecodesOneCharacter) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;
    std::size_t size;
    bool valid;
  };
  // The size matters for bad input too: E2 82 before "A" takes 2 bytes and leaves the "A" to be
  // decoded next, while F8 takes just 1.
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\x80", kReplacementCharacter, 2, false},          // overlong
      {"\xE0\x80\xAF", kReplacementCharacter, 3, false},      // overlong
      {"\xED\xA0\x80", kReplacementCharacter, 3, false},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementCharacter, 4, false},  // above U+10FFFF
      {"\xE2\x82"
       "A",
       kReplacementCharacter, 2, false},                  // cut short by another character
      {"\xF0\x9F\x98", kReplacementCharacter, 3, false},  // cut short by the end
      {"\x80", kReplacementCharacter, 1, false},          // continuation without a lead
      {"\xF8\x88\x80\x80\x80", kReplacementCharacter, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Char got = decode_utf8_char(c.bytes);
    EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.bytes);
    // Cut to the first character, so bytes after it cannot affect the verdict.
    EXPECT_EQ(valid_utf8(c.bytes.substr(0, c.size)), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, WholeTexts) {
  // The literal is split because "b" is a hex digit and would join the \x82 escape.
  const std::string_view mixed =
      "a\xE2\x82"
      "b\xC0\x80\xF0\x9F\x98\x80";
  EXPECT_EQ(decode_utf8_lossy(mixed), (std::u32string{U'a', 0xFFFD, U'b', 0xFFFD, 0x1F600}));
  EXPECT_FALSE(decode_utf8(mixed));
  EXPECT_EQ(decode_utf8("a\xF0\x9F\x98\x80"), (std::u32string{U'a', 0x1F600}));
  // Empty text is a success holding no characters, not a failure.
  EXPECT_EQ(decode_utf8(""), std::u32string());

  std::string out;
  for (char32_t cp : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_TRUE(valid_utf8(out));
}

}  // namespace
}  // namespace tw::common
