/*
 * Checks how JSON arguments from a command become typed structs, and the exact text of each
 * refusal. Each test hands a table of JSON texts to run(), which parses a text, passes the value
 * to the reader under test and compares the outcome with either the expected struct or the
 * expected error. The tables cover the same ground for the four structs: object and array forms,
 * absent fields, wrong types and wrong lengths. Texts are compared whole, so rewording a reader's
 * error breaks the matching case.
 */
#include "tw/native/command_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tw/common/json.hpp"
#include "tw/common/testing/expect_result.hpp"

namespace tw::native {
namespace {

using common::testing::expect_result;

template <class T>
struct Case {
  const char* name;
  std::string value;  // JSON text, parsed before reading, as the command layer hands it over
  // Holds a T when reading should succeed and the error text when it should fail. For every T used
  // here a plain string literal selects the text.
  std::variant<T, std::string> expect;
};

// Callers name T themselves, because it cannot be deduced from a braced list of cases.
template <class T, class F>
void run(const std::vector<Case<T>>& cases, F read) {
  for (const auto& c : cases) {
    const auto value = json::parse(c.value);
    // A case whose JSON does not parse ends run() at once, since there is no value to read. The
    // cases after it are skipped, but the calling test carries on after run() returns.
    ASSERT_TRUE(value) << c.name;
    expect_result<T>(read(*value), c.expect, c.name);
  }
}

TEST(PermsInRead, Cases) {
  // The flags left out here, clipboard, audio and restart, are expected to be false.
  const PermsIn some{{.screen = true, .input = true, .files = true}};
  // Arrays are read by position: screen, input, clipboard, files, audio, restart. Fields are
  // checked in that same order and the first problem wins, so {"screen":null} complains about the
  // null and not about the absent input. In [true,1] the wrong type at the second element is met
  // before the array is found to be too short. A short array is told the size it should have had,
  // a long one only that it has too many elements.
  run<PermsIn>(
      {
          {"object", R"({"screen":true,"input":true,"clipboard":false,"files":true,"audio":false,"restart":false})",
           some},
          {"extra key",
           R"({"x":{"y":1},"restart":false,"audio":false,"files":true,"clipboard":false,"input":true,"screen":true})",
           some},
          {"array", "[true,true,false,true,false,false]", some},
          {"audio missing", R"({"screen":true,"input":true,"clipboard":false,"files":true,"restart":false})",
           "missing field `audio`"},
          {"first missing in order", "{}", "missing field `screen`"},
          {"files as 1", R"({"screen":true,"input":true,"clipboard":false,"files":1,"audio":false,"restart":false})",
           "invalid type: integer `1`, expected a boolean"},
          {"null flag", R"({"screen":null})", "invalid type: null, expected a boolean"},
          {"array of seven", "[true,true,true,true,true,true,true]",
           "invalid length 7, expected fewer elements in array"},
          {"array of five", "[true,true,true,true,true]", "invalid length 5, expected struct PermsIn with 6 elements"},
          {"type before length", "[true,1]", "invalid type: integer `1`, expected a boolean"},
          {"null", "null", "invalid type: null, expected struct PermsIn"},
          {"text", R"("all")", "invalid type: string \"all\", expected struct PermsIn"},
      },
      [](const json::Value& v) { return deserialize_perms_in(v); });
}

TEST(RectInRead, Cases) {
  // Whole numbers are accepted for the f64 fields and widened. 18446744073709551615 has no exact
  // double, but the JSON number and the C++ literal both round to 18446744073709551616, so they
  // compare equal. Null, text and booleans are not converted. In the long array the first six
  // elements are valid, which leaves the length as the only thing to refuse.
  run<RectIn>(
      {
          {"integers and fractions", R"({"x":10,"y":-2.5,"w":1e3,"h":0.5,"dpr":1.25,"fit":true})",
           RectIn{10, -2.5, 1000, 0.5, 1.25, true}},
          {"huge integer", R"({"x":18446744073709551615,"y":-9223372036854775808,"w":0,"h":0,"dpr":2,"fit":false})",
           RectIn{18446744073709551615.0, -9223372036854775808.0, 0, 0, 2, false}},
          {"array", "[1,2,3,4,1.5,false]", RectIn{1, 2, 3, 4, 1.5, false}},
          {"w as text", R"({"x":1,"y":2,"w":"3","h":4,"dpr":1,"fit":true})",
           "invalid type: string \"3\", expected f64"},
          {"fit missing", R"({"x":1,"y":2,"w":3,"h":4,"dpr":1})", "missing field `fit`"},
          {"fit as number", R"({"x":1,"y":2,"w":3,"h":4,"dpr":1,"fit":1})",
           "invalid type: integer `1`, expected a boolean"},
          {"x null", R"({"x":null,"y":2,"w":3,"h":4,"dpr":1,"fit":true})", "invalid type: null, expected f64"},
          {"short array", "[1,2,3]", "invalid length 3, expected struct RectIn with 6 elements"},
          {"long array", "[1,2,3,4,5,true,1]", "invalid length 7, expected fewer elements in array"},
          {"type before length", "[1,true]", "invalid type: boolean `true`, expected f64"},
          {"a number", "3", "invalid type: integer `3`, expected struct RectIn"},
      },
      [](const json::Value& v) { return deserialize_rect_in(v); });
}

TEST(ConnectArgsRead, Cases) {
  // An absent password and a null one both read as nullopt, while "" stays a password that is
  // present but empty. The array form has no such leniency: the third slot must be there, if only
  // as null, so two elements are a length error. The mode is taken as any text, "x" included; its
  // meaning is settled later by view_only().
  run<ConnectArgs>(
      {
          {"no password", R"({"remote_id":"123456789","mode":"full"})", ConnectArgs{"123456789", "full", std::nullopt}},
          {"null password", R"({"remote_id":"123456789","mode":"view","password":null})",
           ConnectArgs{"123456789", "view", std::nullopt}},
          {"empty password", R"({"remote_id":"1","mode":"full","password":""})", ConnectArgs{"1", "full", ""}},
          {"password and extra key", R"({"password":"pw","mode":"x","remote_id":"1","y":[1]})",
           ConnectArgs{"1", "x", "pw"}},
          {"array with null", R"(["123456789","full",null])", ConnectArgs{"123456789", "full", std::nullopt}},
          {"array with password", R"(["123456789","view","pw"])", ConnectArgs{"123456789", "view", "pw"}},
          {"array of two", R"(["123456789","full"])", "invalid length 2, expected struct ConnectArgs with 3 elements"},
          {"array of four", R"(["1","full",null,1])", "invalid length 4, expected fewer elements in array"},
          {"mode missing", R"({"remote_id":"1"})", "missing field `mode`"},
          {"remote id as number", R"({"remote_id":123456789,"mode":"full"})",
           "invalid type: integer `123456789`, expected a string"},
          // A password never appears in an error text, whatever form it was given in.
          {"password as number", R"({"remote_id":"1","mode":"full","password":123456})",
           "invalid type: integer, expected a string"},
          {"password as array", R"({"remote_id":"1","mode":"full","password":["s3cret"]})",
           "invalid type: sequence, expected a string"},
          {"whole args as text", R"("123456789")", "invalid type: string \"123456789\", expected struct ConnectArgs"},
      },
      [](const json::Value& v) { return deserialize_connect_args(v); });

  EXPECT_TRUE(ConnectArgs{.mode = "view"}.view_only());
  // The match is exact: a capital letter or a trailing space is enough for a mode not to count as
  // view only.
  for (const char* mode : {"View", "", "full", "view "}) EXPECT_FALSE(ConnectArgs{.mode = mode}.view_only()) << mode;
}

TEST(OfferRead, Cases) {
  // An unfinished object: it ends in a comma, and each case appends the remaining fields and the
  // closing brace.
  const std::string head = R"({"version":"1.0.0","url":"https://u/p.msi","sha256":"ab",)";
  // The largest u64, 2^64 - 1, needs the unsigned suffix because it fits no signed 64-bit type.
  const Offer max{"1.0.0", "https://u/p.msi", "ab", 18446744073709551615ull, "sig"};
  // The size must survive without passing through a double, which would round the maximum up by
  // one. The two out-of-range sizes fail differently: -1 is still an integer, so its value is
  // refused, while 18446744073709551616, one past the maximum, has already been parsed as floating
  // point, so its type is refused. In the array form sha256 comes third, which is why a 1 there is
  // reported as not being a string.
  run<Offer>(
      {
          {"largest size", head + R"("size_bytes":18446744073709551615,"signature":"sig"})", max},
          {"array", R"(["1.0.0","https://u/p.msi","ab",18446744073709551615,"sig"])", max},
          {"size fraction", head + R"("size_bytes":1.5,"signature":"sig"})",
           "invalid type: floating point `1.5`, expected u64"},
          {"size negative", head + R"("size_bytes":-1,"signature":"sig"})",
           "invalid value: integer `-1`, expected u64"},
          {"size too big", head + R"("size_bytes":18446744073709551616,"signature":"sig"})",
           "invalid type: floating point `18446744073709551616.0`, expected u64"},
          {"signature missing", head + R"("size_bytes":1})", "missing field `signature`"},
          {"short array", R"(["1.0.0","u","ab",1])", "invalid length 4, expected struct Offer with 5 elements"},
          {"long array", R"(["1.0.0","u","ab",1,"s",0])", "invalid length 6, expected fewer elements in array"},
          {"size in text position", R"(["1.0.0","u",1,"ab","s"])", "invalid type: integer `1`, expected a string"},
          {"a boolean", "true", "invalid type: boolean `true`, expected struct Offer"},
      },
      [](const json::Value& v) { return deserialize_offer(v); });
}

}  // namespace
}  // namespace tw::native
