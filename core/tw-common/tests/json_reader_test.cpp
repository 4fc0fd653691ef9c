/*
 * Pins what the JSON parser accepts, how it builds a Value and the exact wording and position of
 * its errors. Text goes through parse, which gives either a Value or an error whose text() is
 * compared in full. Further tests cover the nesting limit, the choice between integer and float,
 * string escapes, and the order and duplicates of object keys. format_float is checked on its own
 * because its output is part of decoder error texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "tw/common/json.hpp"

namespace tw::json {
namespace {

struct Bad {
  std::string text;
  const char* error;
};

// Syntax errors and their positions: the column counts the bytes of the line up to and including
// the character at which the error is noticed.
TEST(JsonReader, SyntaxErrorsCarryPositions) {
  const Bad cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {std::string("\"\xff\""), "invalid unicode code point at line 1 column 3"},
      {std::string("\"\xc0\xaf\""), "invalid unicode code point at line 1 column 4"},
      {std::string("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 5"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  [1]", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // The assertion ends the test here if parsing succeeded, before error() is read from a result
    // that has none.
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(JsonReader, NestingLimitIs127Levels) {
  // The closing brackets keep the text well formed, so depth is the sole reason for a refusal. The
  // 128th opening bracket is the one refused, hence column 128.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 128");
  // Objects count the same as arrays.
  std::string objects;
  // One level takes the five bytes {"a": so 127 levels fill 635 bytes and the 128th brace is byte
  // 636.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(parse(objects).error().text(), "recursion limit exceeded at line 1 column 636");
}

// Numbers are classified as the decoders see them.
TEST(JsonReader, NumberClassification) {
  // Non-negative integers are held unsigned up to 2^64-1 and negative ones signed down to -2^63;
  // one step further in either direction gives a float. "-0" is a float because an integer cannot
  // keep the sign. A value too small for a double becomes 0.0, unlike 1e400, which is an error.
  const std::pair<const char*, Value> cases[] = {
      {"0", Value(0u)},
      {"18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(-1)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-0", Value(-0.0)},
      {"1.0", Value(1.0)},
      {"1e3", Value(1000.0)},
      {"1E-2", Value(0.01)},
      {"2.5e-400", Value(0.0)},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    // The kind is compared apart from the value, as -0.0 and 0 are equal as plain numbers.
    EXPECT_EQ(v->kind(), want.kind()) << text;
    EXPECT_EQ(*v, want) << text;
  }
}

TEST(JsonReader, StringsDecodeEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xe2\x82\xac raw\"", "\xe2\x82\xac raw"},
      {R"("")", ""},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    ASSERT_TRUE(v->is_string()) << text;
    EXPECT_EQ(*v->as_string(), want) << text;
  }
}

TEST(JsonReader, ParsedObjectsKeepTheLaterValueWithSortedKeys) {
  auto v = parse(R"( {"b":1, "a":{"z":[true,null]}, "b":"two"} )");
  ASSERT_TRUE(v);
  // Members are reached by index here to show the stored order: "a" comes first although the text
  // starts with "b", and the repeated "b" leaves one entry.
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].first, "a");
  EXPECT_EQ(o[1].first, "b");
  EXPECT_EQ(*v->find("b"), Value("two"));
  EXPECT_EQ(*v->find("a")->find("z"), Value::array({true, nullptr}));
}

TEST(JsonReader, FloatFormOfErrorTexts) {
  // The form has no exponent and keeps a decimal point even for whole values, so a float in an
  // error text cannot be mistaken for an integer: 1e21 is written out with its 21 zeros.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000.0"},
      {18446744073709551616.0, "18446744073709551616.0"},
  };
  for (auto [f, text] : cases) EXPECT_EQ(format_float(f), text) << f;
}

}  // namespace
}  // namespace tw::json
