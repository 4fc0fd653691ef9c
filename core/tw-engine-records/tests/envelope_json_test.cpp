/*
 * Pins how an envelope is written and read as JSON: key order, which empty fields are dropped,
 * which may be missing, and the exact errors. Inputs are built from one list of members, with keys
 * left out or replaced, so each case differs from the complete envelope only where it matters. A
 * separate test checks that a misplaced body does not show up in an error.
 */
#include "tw/engine/envelope_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "test_text.hpp"
#include "tw/common/json.hpp"

namespace tw::engine {
namespace {

using namespace testing;

// The values are raw JSON, so texts carry their own quotes. The order is both the order of the
// written keys and the order of places in the array form.
const std::vector<Member> kMembers = {
    {"v", "1"},
    {"id", R"("00112233445566778899aabbccddeeff")"},
    {"type", R"("peer.candidates")"},
    {"sid", R"("s-1")"},
    {"from", R"("dev-1")"},
    {"to", R"("dev-2")"},
    {"ts", "1700000000"},
    {"body", R"("eyJjYW5kaWRhdGVzIjpbXX0")"},
    {"sig", R"("c2ln")"},
};

// The same envelope as kMembers in struct form; the two have to stay in step.
Envelope full() {
  Envelope e;
  e.v = 1;
  e.id = "00112233445566778899aabbccddeeff";
  e.type = "peer.candidates";
  e.sid = "s-1";
  e.from = "dev-1";
  e.to = "dev-2";
  e.ts = 1700000000;
  e.body = "eyJjYW5kaWRhdGVzIjpbXX0";
  e.sig = "c2ln";
  return e;
}

// Starts from a fresh full() on each call, so changes do not carry over between cases.
template <class F>
Envelope changed(F f) {
  Envelope e = full();
  f(e);
  return e;
}

TEST(EnvelopeJson, Write) {
  EXPECT_EQ(serialize_envelope(full()), object_of(kMembers));
  const Envelope to_service = changed([](auto& e) {
    e.type = "session.response";
    e.to.clear();
  });
  // The second argument names the keys left out and the third gives the replaced values, so an
  // empty "to" must vanish from the text.
  EXPECT_EQ(serialize_envelope(to_service), object_of(kMembers, {"to"}, {{"type", R"("session.response")"}}));
  const Envelope bare = changed([](auto& e) {
    e.sid.clear();
    e.to.clear();
    e.sig.clear();
    e.ts = -5;
    // The lowest 64-bit value, written as a subtraction because 9223372036854775808 does not fit a
    // signed 64-bit literal.
    e.v = -9223372036854775807 - 1;
  });
  // Empty sid and to are dropped, but an empty sig is still written as "".
  EXPECT_EQ(serialize_envelope(bare),
            R"({"v":-9223372036854775808,"id":"00112233445566778899aabbccddeeff","type":"peer.candidates",)"
            R"("from":"dev-1","ts":-5,"body":"eyJjYW5kaWRhdGVzIjpbXX0","sig":""})");
  for (const auto& e : {full(), to_service, bare}) {
    const auto back = deserialize_envelope(serialize_envelope(e));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, e);
  }
}

TEST(EnvelopeJson, Read) {
  const std::string sid_null = object_of(kMembers, {}, {{"sid", "null"}});
  const std::string v_frac = object_of(kMembers, {}, {{"v", "1.0"}});
  // One more than the largest signed 64-bit value, 9223372036854775807.
  const std::string ts_big = object_of(kMembers, {}, {{"ts", "9223372036854775808"}});
  // Dropping the opening brace with substr(1) joins the whole object on behind an extra "body", so
  // the second one is the duplicate.
  const std::string body_twice = R"({"body":"x",)" + object_of(kMembers).substr(1);
  // With two fields missing, the error names from, the earlier one in field order.
  const std::string no_from_body = object_of(kMembers, {"from", "body"});
  // The fourth place, sid, may be absent, so reading only fails at from with four places behind
  // it. That is why the message says length 4 for three values.
  const std::string three = array_of(kMembers, 3);
  // Ends in "" and a bracket, so size() - 2 is the position of the extra value's opening quote.
  const std::string ten = array_of(kMembers, std::string::npos, {R"("")"});
  const std::string body_number = object_of(kMembers, {}, {{"body", "5"}});
  struct Case {
    std::string name;
    std::string text;
    std::variant<Envelope, std::string> expect;
  };
  // Eight values are enough because the ninth, sig, may be absent and reads as empty.
  const Case cases[] = {
      {"object", object_of(kMembers), full()},
      {"keys in any order with an unknown key",
       R"({"sig":"c2ln","x":{"y":[1,null]},"body":"eyJjYW5kaWRhdGVzIjpbXX0","ts":1700000000,"to":"dev-2","from":"dev-1",)"
       R"("sid":"s-1","type":"peer.candidates","id":"00112233445566778899aabbccddeeff","v":1})",
       full()},
      {"without sid, to and sig", object_of(kMembers, {"sid", "to", "sig"}), changed([](auto& e) {
         e.sid.clear();
         e.to.clear();
         e.sig.clear();
       })},
      {"negative ts", object_of(kMembers, {}, {{"ts", "-1"}}), changed([](auto& e) { e.ts = -1; })},
      {"nine values", array_of(kMembers), full()},
      {"eight values", array_of(kMembers, 8), changed([](auto& e) { e.sig.clear(); })},
      {"white space around", "\t " + object_of(kMembers) + "\r\n", full()},
      {"three values", three, at("invalid length 4, expected struct Envelope with 9 elements", three.size())},
      {"ten values", ten, at("trailing characters", ten.size() - 2)},
      {"null sid", sid_null, at("invalid type: null, expected a string", end_of(sid_null, "null"))},
      {"fractional v", v_frac, at("invalid type: floating point `1.0`, expected i64", end_of(v_frac, "1.0"))},
      {"ts beyond i64", ts_big,
       at("invalid value: integer `9223372036854775808`, expected i64", end_of(ts_big, "9223372036854775808"))},
      {"repeated body", body_twice, at("duplicate field `body`", end_of(body_twice, R"("body")", 2))},
      {"first missing required", no_from_body, at("missing field `from`", no_from_body.size())},
      {"body as number", body_number, at("invalid type: integer `5`, expected a string", end_of(body_number, ":5"))},
      {"text after", object_of(kMembers) + " x", at("trailing characters", object_of(kMembers).size() + 2)},
      {"a number", "1", at("invalid type: integer `1`, expected struct Envelope", 1)},
      {"not json", "{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto got = deserialize_envelope(c.text);
    expect_result(got, c.expect, c.name);
  }
}

TEST(EnvelopeJson, BodyNeverQuotedInErrors) {
  // A body shifted into the wrong place of the array form: it may carry a ticket or relay tokens.
  const std::string shifted = R"([1,"id","srv.session_ready","s","server","","eyJ0aWNrZXQiOiJzM2NyZXQifQ","x"])";
  const auto got = deserialize_envelope(shifted);
  ASSERT_FALSE(got);
  // The body stands in the seventh place, where ts belongs. The message says only "string",
  // without the quoted value that other type errors show.
  EXPECT_EQ(got.error().text(), at("invalid type: string, expected i64", end_of(shifted, R"(ZXQifQ")")));
  // Written and read by the shared table alike.
  const auto back = deserialize_envelope(json::to_text(full()));
  ASSERT_TRUE(back);
  // Both readers must agree on the text that the general writer makes.
  EXPECT_EQ(*back, json::from_text<Envelope>(json::to_text(full())));
}

}  // namespace
}  // namespace tw::engine
