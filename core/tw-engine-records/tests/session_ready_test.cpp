/*
 * Checks how JSON becomes session and relay records, comparing results with an expected record or
 * an exact error text. Sample members are pairs of a key and raw JSON text; helpers join them into
 * an object or an array and leave out, replace or add members to build broken inputs. The
 * session-ready and relay-info readers are tried on two paths: straight from text, where errors
 * carry a column, and from a parsed value, where they don't. The paths differ on repeated keys and
 * surplus array elements, so expectations for one can't simply be copied to the other.
 */
#include "tw/engine/session_ready.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "test_text.hpp"
#include "tw/common/json.hpp"

namespace tw::engine {
namespace {

using namespace testing;

// The values are raw JSON text, so strings carry their own quotes and numbers don't. The order is
// that of the array form, where position alone decides the field: swapping udp_port and tcp_port
// here would exchange 3478 and 443 in the decoded relay.
const std::vector<Member> kRelay = {
    {"id", R"("r1")"},    {"region", R"("eu")"}, {"host", R"("relay.example.org")"},
    {"udp_port", "3478"}, {"tcp_port", "443"},   {"token", R"("t0ken-s3cret")"},
};
// This is what kRelay must decode to in both of its forms, so the two have to change together.
const RelayInfo kRelayInfo{"r1", "eu", "relay.example.org", 3478, 443, "t0ken-s3cret"};

const std::vector<Member> kPeer = {
    {"device_id", R"("dev-2")"}, {"public_id", R"("987654321")"}, {"name", R"("Laptop")"},
    {"os", R"("Linux")"},        {"fingerprint", R"("EF:01")"},   {"public_key", R"("cGs")"},
};

// Gives the nine members in array order. The relay list is a parameter so that a test can pass an
// empty one. permissions comes last, so cutting the array to 8 values drops just that member,
// which the reader accepts.
std::vector<Member> ready_members(std::string relays = "[" + object_of(kRelay) + "]") {
  return {
      {"session_id", R"("s-1")"},
      {"role", R"("viewer")"},
      {"mode", R"("full")"},
      {"ticket", R"("eyJ.s3cret.sig")"},
      {"ticket_expires_at", "1700000300"},
      {"relays", std::move(relays)},
      {"stun", R"(["stun.example.org:3478"])"},
      {"peer", object_of(kPeer)},
      {"permissions", R"({"screen":true,"files":false})"},
  };
}

const SessionReady kReady{"s-1",
                          "viewer",
                          "full",
                          "eyJ.s3cret.sig",
                          1700000300,
                          {kRelayInfo},
                          {"stun.example.org:3478"},
                          PeerInfo{"dev-2", "987654321", "Laptop", "Linux", "EF:01", "cGs"},
                          PermissionMap{{"screen", true}, {"files", false}}};

// Copies kReady and lets f change the copy, so a case states just its difference from the full
// record and kReady stays intact for the next one.
template <class F>
SessionReady ready(F f) {
  SessionReady r = kReady;
  f(r);
  return r;
}

// Passing the parsed value selects the reader overload for values instead of the one for text.
// Malformed text is recorded as a test failure, and an empty value is returned so that the
// remaining cases still run.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value{};
}

// Broken inputs get names because the expected column is measured in the finished text. A wrong
// scalar is reported at its last character, a missing field at the closing brace, and trailing
// characters at the first surplus one.
TEST(SessionReadyRead, Text) {
  const auto m = ready_members();
  // Dropping the first character of the object removes its opening brace, so another member can be
  // put in front of it. The error is expected at the end of the second relays key.
  const std::string relays_twice = R"({"relays":[],)" + object_of(m).substr(1);
  const std::string perms_null = object_of(m, {}, {{"permissions", "null"}});
  const std::string perms_one = object_of(m, {}, {{"permissions", R"({"screen":1})"}});
  const std::string stun_null = object_of(m, {}, {{"stun", "null"}});
  const std::string exp_frac = object_of(m, {}, {{"ticket_expires_at", "1.5"}});
  // 9223372036854775808 is 2 to the power 63, one above the largest i64. It therefore fails as an
  // invalid value, while 1.5 fails as an invalid type.
  const std::string exp_big = object_of(m, {}, {{"ticket_expires_at", "9223372036854775808"}});
  // Seven values end before peer, which is required. With eight, just permissions is missing and
  // the read succeeds with an empty map.
  const std::string seven = array_of(m, 7);
  // The surplus 1 is followed by the closing bracket alone, which puts it at column size - 1.
  const std::string ten = array_of(m, std::string::npos, {"1"});
  // Keys match by exact case: Session_id is skipped as unknown, and session_id is then found
  // missing at the closing brace.
  const std::string case_key = R"({"Session_id":"s-1",)" + object_of(m, {"session_id"}).substr(1);
  // With two members gone the error names role, the earlier one in the record.
  const std::string no_role_stun = object_of(m, {"role", "stun"});
  const std::string peer_bad = object_of(m, {}, {{"peer", "1"}});
  // The 5 stands at column 11, after one brace, eight characters of key and a colon. The message
  // says integer without quoting the number, as a wrong ticket must not be repeated in an error.
  const std::string text_ticket = R"({"ticket":5})";
  // Absent and null are different: without permissions the map is empty, while null is refused.
  // The second case shuffles the members, adds an unknown one and writes the relay as an array,
  // and must still give the same record.
  const std::vector<std::pair<std::string, Expect<SessionReady>>> cases = {
      {object_of(m), kReady},
      {R"({"peer":)" + object_of(kPeer) +
           R"(,"stun":["stun.example.org:3478"],"permissions":{"files":false,"screen":true},)" + R"("relays":[)" +
           array_of(kRelay) + R"(],"ticket_expires_at":1700000300,"ticket":"eyJ.s3cret.sig","mode":"full",)" +
           R"("role":"viewer","session_id":"s-1","tenth":{"a":[1,2]}})",
       kReady},
      {object_of(m, {"permissions"}), ready([](auto& r) { r.permissions.clear(); })},
      {object_of(ready_members("[]"), {}, {{"stun", "[]"}}), ready([](auto& r) {
         r.relays.clear();
         r.stun.clear();
       })},
      {object_of(m, {}, {{"ticket_expires_at", "-1"}}), ready([](auto& r) { r.ticket_expires_at = -1; })},
      {array_of(m), kReady},
      {array_of(m, 8), ready([](auto& r) { r.permissions.clear(); })},
      {object_of(m) + "\n", kReady},
      {object_of(m) + "x", at("trailing characters", object_of(m).size() + 1)},
      {relays_twice, at("duplicate field `relays`", end_of(relays_twice, R"("relays")", 2))},
      {perms_null, at("invalid type: null, expected a map", end_of(perms_null, "null"))},
      {perms_one, at("invalid type: integer `1`, expected a boolean", end_of(perms_one, R"("screen":1)"))},
      {stun_null, at("invalid type: null, expected a sequence", end_of(stun_null, "null"))},
      {exp_frac, at("invalid type: floating point `1.5`, expected i64", end_of(exp_frac, "1.5"))},
      {exp_big,
       at("invalid value: integer `9223372036854775808`, expected i64", end_of(exp_big, "9223372036854775808"))},
      {seven, at("invalid length 7, expected struct SessionReady with 9 elements", seven.size())},
      {ten, at("trailing characters", ten.size() - 1)},
      {case_key, at("missing field `session_id`", case_key.size())},
      {no_role_stun, at("missing field `role`", no_role_stun.size())},
      {peer_bad, at("invalid type: integer `1`, expected struct PeerInfo", end_of(peer_bad, R"("peer":1)"))},
      {R"("ready")", at("invalid type: string, expected struct SessionReady", 7)},
      {text_ticket, at("invalid type: integer, expected a string", 11)},
  };
  // The cases have no names, so the input text doubles as the label.
  for (const auto& [text, want] : cases) expect_result(deserialize_session_ready(text), want, text);
}

// A parsed value no longer knows its place in the text, so these errors have no column. A surplus
// tenth element is reported through the array's whole length, 10, where the text reader speaks of
// trailing characters.
TEST(SessionReadyRead, ParsedValue) {
  const auto m = ready_members();
  const std::vector<std::pair<std::string, Expect<SessionReady>>> cases = {
      {object_of(m), kReady},
      // A parsed object kept only the later of two equal keys.
      {R"({"relays":[1],)" + object_of(m).substr(1), kReady},
      {object_of(m, {}, {{"permissions", R"({"files":true,"files":false})"}}), ready([](auto& r) {
         // The first of the two files entries is already gone when the value is read, so false
         // remains.
         r.permissions = {{"files", false}};
       })},
      {array_of(m, 8), ready([](auto& r) { r.permissions.clear(); })},
      {array_of(m, 7), "invalid length 7, expected struct SessionReady with 9 elements"},
      {array_of(m, std::string::npos, {"1"}), "invalid length 10, expected fewer elements in array"},
      {object_of(m, {"peer"}), "missing field `peer`"},
      {object_of(m, {}, {{"permissions", "null"}}), "invalid type: null, expected a map"},
      {object_of(m, {}, {{"ticket_expires_at", R"("soon")"}}), "invalid type: string, expected i64"},
      {"null", "invalid type: null, expected struct SessionReady"},
  };
  for (const auto& [text, want] : cases) expect_result(deserialize_session_ready(parsed(text)), want, text);
}

// Tries the limits of u16: 65535 and 0 are accepted, 65536 and -1 fail as values, and 1.0 fails as
// a type although it is whole. A wrong number is quoted in the message, a wrong string is not.
TEST(RelayInfoRead, Ports) {
  const std::vector<std::pair<std::string, Expect<RelayInfo>>> cases = {
      {object_of(kRelay), kRelayInfo},
      {array_of(kRelay), kRelayInfo},
      {object_of(kRelay, {}, {{"udp_port", "65535"}, {"tcp_port", "0"}}),
       RelayInfo{"r1", "eu", "relay.example.org", 65535, 0, "t0ken-s3cret"}},
      {object_of(kRelay, {}, {{"udp_port", "65536"}}), "invalid value: integer `65536`, expected u16"},
      {object_of(kRelay, {}, {{"tcp_port", "-1"}}), "invalid value: integer `-1`, expected u16"},
      {object_of(kRelay, {}, {{"udp_port", R"("3478")"}}), "invalid type: string, expected u16"},
      {object_of(kRelay, {}, {{"udp_port", "1.0"}}), "invalid type: floating point `1.0`, expected u16"},
      {object_of(kRelay, {"token"}), "missing field `token`"},
      {array_of(kRelay, 5), "invalid length 5, expected struct RelayInfo with 6 elements"},
      {"[]", "invalid length 0, expected struct RelayInfo with 6 elements"},
      {"true", "invalid type: boolean `true`, expected struct RelayInfo"},
  };
  for (const auto& [text, want] : cases) expect_result(deserialize_relay_info(parsed(text)), want, text);
  // Read from text, the same failure gains a position, the last digit of 65536.
  const std::string high = object_of(kRelay, {}, {{"udp_port", "65536"}});
  expect_result(deserialize_relay_info(high),
                Expect<RelayInfo>(at("invalid value: integer `65536`, expected u16", end_of(high, "65536"))), high);
}

TEST(SessionReadyRead, SecretsStayOutOfErrors) {
  // A token or ticket shifted into the wrong place of an array form must not be quoted back.
  const std::string shifted_relay = R"(["r1","eu","relay.example.org","t0ken-s3cret",443,"x"])";
  const auto m = ready_members();
  // The ticket is repeated in fifth place, where ticket_expires_at is read. Eight values are an
  // accepted length, so the failure comes from the string in the number's place and not from the
  // array being short.
  const std::string shifted_ready =
      R"(["s-1","viewer","full","eyJ.s3cret.sig","eyJ.s3cret.sig",[],[],)" + object_of(kPeer) + "]";
  // Here the secret is in its own place but has the wrong type. The number must not be echoed,
  // although wrong port numbers are.
  const std::string token_number = object_of(kRelay, {}, {{"token", "12345678"}});
  const std::string ticket_bool = object_of(m, {}, {{"ticket", "true"}});
  for (const auto& text : {shifted_relay, token_number}) {
    for (const auto& result : {deserialize_relay_info(text), deserialize_relay_info(parsed(text))}) {
      // error() is read next and needs a failed result, so an unexpected success has to end the
      // test here.
      ASSERT_FALSE(result) << text;
      EXPECT_EQ(result.error().text().find("s3cret"), std::string::npos) << result.error().text();
      EXPECT_EQ(result.error().text().find("12345678"), std::string::npos) << result.error().text();
    }
  }
  // The exact texts show that the inputs fail for the intended reason, a wrong type, which the
  // searches for fragments alone would not prove.
  EXPECT_EQ(deserialize_relay_info(parsed(shifted_relay)).error().text(), "invalid type: string, expected u16");
  EXPECT_EQ(deserialize_relay_info(parsed(token_number)).error().text(), "invalid type: integer, expected a string");
  for (const auto& text : {shifted_ready, ticket_bool}) {
    for (const auto& result : {deserialize_session_ready(text), deserialize_session_ready(parsed(text))}) {
      ASSERT_FALSE(result) << text;
      EXPECT_EQ(result.error().text().find("s3cret"), std::string::npos) << result.error().text();
    }
  }
  EXPECT_EQ(deserialize_session_ready(parsed(shifted_ready)).error().text(), "invalid type: string, expected i64");
}

TEST(RelayEntryRead, ParsedValue) {
  // RelayEntry takes four of the six relay fields. Surplus keys of an object are skipped, but a
  // fifth array value is refused.
  const RelayEntry entry{"r1", "eu", "relay.example.org", 3478};
  const std::vector<std::pair<std::string, Expect<RelayEntry>>> cases = {
      {object_of(kRelay), entry},  // tcp_port and token are not its fields
      {R"(["r1","eu","relay.example.org",3478])", entry},
      {R"(["r1","eu","relay.example.org"])", "invalid length 3, expected struct RelayEntry with 4 elements"},
      {R"(["r1","eu","relay.example.org",3478,443])", "invalid length 5, expected fewer elements in array"},
      {R"({"id":"r1","region":"eu","udp_port":1})", "missing field `host`"},
      {R"("r1")", "invalid type: string \"r1\", expected struct RelayEntry"},
  };
  for (const auto& [text, want] : cases) expect_result(deserialize_relay_entry(parsed(text)), want, text);

  using List = std::vector<RelayEntry>;
  // A missing relays member is read as null, so both {"other":1} and a bare [] give the null
  // message. Entries of one list may mix the object and array forms, and an error inside an entry
  // comes through unchanged.
  const std::vector<std::pair<std::string, Expect<List>>> lists = {
      {R"({"relays":[]})", List{}},
      {R"({"relays":[["r1","eu","relay.example.org",3478],)" + object_of(kRelay) + "]}", List{entry, entry}},
      {R"({"other":1})", "invalid type: null, expected a sequence"},
      {"[]", "invalid type: null, expected a sequence"},
      {R"({"relays":[{"id":"r1"}]})", "missing field `region`"},
      {R"({"relays":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, want] : lists) expect_result(deserialize_relay_list(parsed(text)), want, text);
}

TEST(SessionOutRead, ParsedValue) {
  // A record with a single field still needs its braces or brackets; the bare string "s-9" is
  // refused. Unlike SessionReady, this record quotes the string it met.
  const std::vector<std::pair<std::string, Expect<SessionOut>>> cases = {
      {R"({"session_id":"s-9","extra":true})", SessionOut{"s-9"}},
      {R"(["s-9"])", SessionOut{"s-9"}},
      {"[]", "invalid length 0, expected struct SessionOut with 1 element"},
      {R"(["s-9",1])", "invalid length 2, expected fewer elements in array"},
      {R"("s-9")", "invalid type: string \"s-9\", expected struct SessionOut"},
      {"{}", "missing field `session_id`"},
      {R"({"session_id":9})", "invalid type: integer `9`, expected a string"},
  };
  for (const auto& [text, want] : cases) expect_result(deserialize_session_out(parsed(text)), want, text);
}

}  // namespace
}  // namespace tw::engine
