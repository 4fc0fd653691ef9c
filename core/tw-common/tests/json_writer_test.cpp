/*
 * Pins the exact bytes the JSON writer produces and, for strings and one nested value, that the
 * parser restores the original. Compact text, indented text and appending to an existing buffer
 * are compared with literal strings, so a change in spacing, key order or number format shows up
 * here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tw/common/json.hpp"

namespace tw::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  // The control-byte row passes a length of 3 because its leading NUL would otherwise end the
  // string at once.
  const std::pair<std::string, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f\xc3\xa9\xf0\x9f\x98\x80", "\"\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& [s, want] : cases) {
    EXPECT_EQ(to_text(s), want);
    EXPECT_EQ(from_text<std::string>(want), s);
  }
}

TEST(JsonWriter, Numbers) {
  EXPECT_EQ(to_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  EXPECT_EQ(to_text(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(to_text(2.0), "2.0");
  EXPECT_EQ(to_text(0.25), "0.25");
  EXPECT_EQ(to_text(1e22), "10000000000000000000000.0");
  // JSON has no infinity, so the writer falls back to null.
  EXPECT_EQ(to_text(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, IndentedForm) {
  // Keys are listed out of order on purpose: "name" comes first here but third in the output,
  // which is sorted.
  const Value v = Value::object({
      {"name", "a"},
      {"empty", Value::object()},
      {"list", Value::array({1, Value::object({{"x", true}}), Value::array()})},
      {"nested", Value::object({{"b", nullptr}, {"c", -1}})},
  });
  EXPECT_EQ(to_indented_text(v),
            "{\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": true\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"name\": \"a\",\n"
            "  \"nested\": {\n"
            "    \"b\": null,\n"
            "    \"c\": -1\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_indented_text(Value::object()), "{}");
  EXPECT_EQ(to_text(v), R"({"empty":{},"list":[1,{"x":true},[]],"name":"a","nested":{"b":null,"c":-1}})");
  EXPECT_EQ(parse(to_indented_text(v)), v);
}

TEST(JsonWriter, AppendsAfterExistingBytes) {
  std::string out = "prefix";
  append_text(out, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(out, R"(prefix["a","b"])");
  std::map<std::string, std::uint32_t> m{{"r1", 12}, {"r2", 0}};
  EXPECT_EQ(to_text(m), R"({"r1":12,"r2":0})");
}

}  // namespace
}  // namespace tw::json
