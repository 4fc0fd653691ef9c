/*
 * Pins the exact text of the device file, the record forms its reader accepts, and the wording and
 * position of its errors. The tables pair an input with either the expected value or the expected
 * error text, and one loop runs each table. The last test reads a server answer from parsed JSON
 * and follows it into the stored record.
 */
#include "tw/engine/device_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "test_text.hpp"
#include "tw/common/json.hpp"

namespace tw::engine {
namespace {

using namespace testing;

// The constant below is this same record as compact JSON, so the two must be changed together.
const DeviceRecord kRecord{"dev-1", "123456789", "AB:CD"};
const char kRecordText[] = R"({"device_id":"dev-1","public_id":"123456789","fingerprint":"AB:CD"})";

TEST(DeviceFileWrite, Golden) {
  // The empty map stays on one line as {}, while the object around it is still indented by two
  // spaces.
  EXPECT_EQ(serialize_device_file({}), "{\n  \"accounts\": {}\n}");
  EXPECT_EQ(serialize_device_file({{{"user-1", kRecord}}}),
            "{\n"
            "  \"accounts\": {\n"
            "    \"user-1\": {\n"
            "      \"device_id\": \"dev-1\",\n"
            "      \"public_id\": \"123456789\",\n"
            "      \"fingerprint\": \"AB:CD\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(DeviceFileWrite, RoundTrips) {
  const DeviceFile two{{{"user-1", kRecord}, {"us\"er\\\n\x01\x1f\xc3\xa9", {"d\tev", "9\b8\f7\r", "\xe2\x82\xac"}}}};
  const std::string text = serialize_device_file(two);
  EXPECT_NE(text.find(R"("us\"er\\\n\u0001\u001fé": {)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("device_id": "d\tev",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("public_id": "9\b8\f7\r",)"), std::string::npos) << text;
  const auto back = deserialize_device_file(text);
  ASSERT_TRUE(back) << back.error().text();
  // Equality after reading back shows that the escapes are undone, which the text searches above
  // cannot show.
  EXPECT_EQ(*back, two);
}

TEST(DeviceFileRead, Cases) {
  struct Case {
    std::string name;
    std::string text;
    // A DeviceFile means the read must succeed with that value; a string is the full error text it
    // must fail with.
    std::variant<DeviceFile, std::string> expect;
  };
  const std::string one = std::string(R"({"accounts":{"u":)") + kRecordText + "}}";
  // A record may also be an array, its values taken by position: device_id, public_id,
  // fingerprint.
  const std::string record_array = R"({"accounts":{"u":["dev-1","123456789","AB:CD"]}})";
  // Too few values are reported at the closing bracket, while one too many, as in the next input,
  // is reported where the extra value starts.
  const std::string record_short = R"({"accounts":{"u":["dev-1","123456789"]}})";
  const std::string record_long = R"({"accounts":{"u":["dev-1","123456789","AB:CD","x"]}})";
  // A repeated field of a record is an error, unlike a repeated user id, which is a map key and
  // keeps the later entry.
  const std::string accounts_twice = R"({"accounts":{},"accounts":{}})";
  const std::string field_twice = R"({"accounts":{"u":{"device_id":"a","device_id":"b"}}})";
  // The error belongs to the inner record, so its position is that record's closing brace and not
  // the end of the text.
  const std::string missing_fp = R"({"accounts":{"u":{"device_id":"a","public_id":"b"}}})";
  const std::string number_id = R"({"accounts":{"u":{"device_id":1,"public_id":"b","fingerprint":"c"}}})";
  const std::string accounts_list = R"({"accounts":[]})";
  // Positions count characters from 1. In "[{},{}]" the second object starts at 5, and in
  // {"accounts":{}}x the stray "x" is the 16th character. "[{}]" succeeds because the file itself
  // may be an array of its one field, and the empty object then stands for accounts.
  const Case cases[] = {
      {"empty accounts", R"({"accounts":{}})", DeviceFile{}},
      {"array of an empty object", "[{}]", DeviceFile{}},
      {"unknown key holding an array", R"({"accounts":{},"old":[1,{"a":null}]})", DeviceFile{}},
      {"one account", one, DeviceFile{{{"u", kRecord}}}},
      {"record as array", record_array, DeviceFile{{{"u", kRecord}}}},
      {"record with unknown key",
       R"({"accounts":{"u":{"x":[],"fingerprint":"AB:CD","public_id":"123456789","device_id":"dev-1"}}})",
       DeviceFile{{{"u", kRecord}}}},
      {"repeated user id keeps the later", std::string(R"({"accounts":{"u":["a","b","c"],"u":)") + kRecordText + "}}",
       DeviceFile{{{"u", kRecord}}}},
      {"white space around", "\n " + one + "\r\n\t", DeviceFile{{{"u", kRecord}}}},
      {"empty object", "{}", at("missing field `accounts`", 2)},
      {"empty array", "[]", at("invalid length 0, expected struct DeviceFile with 1 element", 2)},
      {"array of two", "[{},{}]", at("trailing characters", 5)},
      {"record of two strings", record_short,
       at("invalid length 2, expected struct DeviceRecord with 3 elements", end_of(record_short, "]"))},
      {"record of four strings", record_long, at("trailing characters", testing::start_of(record_long, R"("x")"))},
      {"accounts twice", accounts_twice, at("duplicate field `accounts`", end_of(accounts_twice, R"("accounts")", 2))},
      {"record field twice", field_twice, at("duplicate field `device_id`", end_of(field_twice, R"("device_id")", 2))},
      {"record missing fingerprint", missing_fp, at("missing field `fingerprint`", end_of(missing_fp, R"("b"})"))},
      {"number for a text", number_id, at("invalid type: integer `1`, expected a string", end_of(number_id, ":1"))},
      {"accounts as a list", accounts_list,
       at("invalid type: sequence, expected a map", end_of(accounts_list, R"("accounts":)"))},
      {"not a record", "null", at("invalid type: null, expected struct DeviceFile", 4)},
      {"trailing text", R"({"accounts":{}}x)", at("trailing characters", 16)},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto got = deserialize_device_file(c.text);
    expect_result(got, c.expect, c.name);
  }
}

TEST(DeviceRecordRead, TextForms) {
  EXPECT_EQ(deserialize_device_record(kRecordText), kRecord);
  EXPECT_EQ(deserialize_device_record(R"(["dev-1","123456789","AB:CD"])"), kRecord);
  // The quoted text is three characters long, and the error is placed at its last one.
  EXPECT_EQ(deserialize_device_record(R"("x")").error().text(),
            at("invalid type: string \"x\", expected struct DeviceRecord", 3));
}

// These answers are parsed before they are converted, so the errors carry no line or column. An
// array that is too long also reads differently here: its whole length is known, so the message
// names 4 and not trailing characters.
TEST(DeviceOutRead, ParsedAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    std::variant<DeviceOut, std::string> expect;
  };
  // Holds the same three values as kRecord, which lets the loop compare the converted record with
  // it.
  const DeviceOut out{"dev-1", "123456789", "AB:CD"};
  const Case cases[] = {
      {"object with unknown key", R"({"id":"dev-1","public_id":"123456789","fingerprint":"AB:CD","created":1})", out},
      {"array", R"(["dev-1","123456789","AB:CD"])", out},
      {"without fingerprint", R"({"id":"dev-1","public_id":"123456789"})", "missing field `fingerprint`"},
      {"public id as number", R"({"id":"dev-1","public_id":123456789,"fingerprint":"AB:CD"})",
       "invalid type: integer `123456789`, expected a string"},
      {"public id null", R"({"id":"dev-1","public_id":null,"fingerprint":"AB:CD"})",
       "invalid type: null, expected a string"},
      {"short array", R"(["dev-1","123456789"])", "invalid length 2, expected struct DeviceOut with 3 elements"},
      {"long array", R"(["dev-1","123456789","AB:CD",1])", "invalid length 4, expected fewer elements in array"},
      {"not a record", "null", "invalid type: null, expected struct DeviceOut"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.answer);
    ASSERT_TRUE(value) << c.name;
    const auto got = deserialize_device_out(*value);
    if (const auto* want = std::get_if<DeviceOut>(&c.expect)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *want) << c.name;
      // The answer's "id" must arrive as the record's device_id.
      EXPECT_EQ(device_record_from(*got), kRecord);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), std::get<std::string>(c.expect)) << c.name;
      // Added context goes in front of the message, joined by a colon and a space.
      EXPECT_EQ(got.error().context("could not register this device").text(),
                "could not register this device: " + std::get<std::string>(c.expect));
    }
  }
}

}  // namespace
}  // namespace tw::engine
