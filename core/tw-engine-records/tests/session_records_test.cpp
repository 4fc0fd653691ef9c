/*
 * Checks the reading of session requests, peers, users, candidate lists and end notices from JSON,
 * and the exact text written for candidates and session responses. Reading tests fill a table of
 * named cases; run() hands the inputs to a lambda that picks the reader, then compares the outcome
 * with a record or an error text. The constants hold the same data as JSON members and as decoded
 * records, so they must change together. Required fields fail when absent and optional ones fall
 * back, while null is accepted for preset but refused for the other fields tried with it.
 */
#include "tw/engine/session_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "test_text.hpp"
#include "tw/common/json.hpp"

namespace tw::engine {
namespace {

using namespace testing;

// The order matches PeerInfo, since the array form is decoded by position. public_key stands last,
// so without it the fingerprint ends the object, and the column of the "viewer without key" case
// relies on that.
const std::vector<Member> kPeer = {
    {"device_id", R"("dev-1")"}, {"public_id", R"("123456789")"}, {"name", R"("Desk")"},
    {"os", R"("Linux")"},        {"fingerprint", R"("AB:CD")"},   {"public_key", R"("a2V5")"},
};
const PeerInfo kPeerInfo{"dev-1", "123456789", "Desk", "Linux", "AB:CD", "a2V5"};

// email_verified is last, so cutting the array to two values removes exactly that field.
const std::vector<Member> kUser = {
    {"display_name", R"("Ann")"}, {"email", R"("ann@example.org")"}, {"email_verified", "true"}};
const ViewerUser kViewerUser{"Ann", "ann@example.org", true};

// The viewer and the user are passed as finished JSON text, so a test can nest an array form, an
// unknown key or a broken record without touching the outer members. The seven members leave out
// preset, the optional eighth.
std::vector<Member> request_members(std::string viewer = object_of(kPeer), std::string user = object_of(kUser)) {
  return {
      {"session_id", R"("s-1")"},       {"mode", R"("full")"},
      {"expires_at", "1700000000"},     {"viewer", std::move(viewer)},
      {"viewer_user", std::move(user)}, {"same_account", "false"},
      {"in_address_book", "true"},
  };
}
// preset is nullopt, which both an absent and a null preset must give. An empty object gives an
// empty map instead, and that compares unequal to nullopt.
const SessionRequest kRequest{"s-1", "full", 1700000000, kPeerInfo, kViewerUser, false, true, std::nullopt};

// Applies f to a copy of kRequest, so an expected record names just the fields in which it
// differs.
template <class F>
SessionRequest request(F f) {
  SessionRequest r = kRequest;
  f(r);
  return r;
}

template <class T>
struct Case {
  std::string name;
  std::string text;
  // The type held here selects the outcome: a T means that the read must succeed with this record,
  // a string that it must fail with exactly this text.
  std::variant<T, std::string> expect;
};

// The reader comes in as a callable because some readers are overloaded, and the lambda decides
// whether the text is passed on as it is or parsed first. Callers name T themselves, since it
// can't be deduced from a braced list of cases.
template <class T, class F>
void run(const std::vector<Case<T>>& cases, F read) {
  for (const auto& c : cases) {
    expect_result<T>(read(c.text), c.expect, c.name);
  }
}

TEST(SessionRequestRead, Cases) {
  const auto m = request_members();
  // Six values lack in_address_book, the last required field. The message still speaks of 8
  // elements, because preset counts although it may be absent.
  const std::string six = array_of(m, 6);
  // The null fills the place of preset, so the 1 is the ninth value and the one refused, at column
  // size - 1.
  const std::string nine = array_of(m, std::string::npos, {"null", "1"});
  // A list in place of a map is reported at the colon before its opening bracket, whereas a wrong
  // scalar is reported at its last character.
  const std::string preset_list = object_of(m, {}, {{"preset", "[]"}});
  const std::string preset_number = object_of(m, {}, {{"preset", R"({"input":1})"}});
  const std::string exp_fraction = object_of(m, {}, {{"expires_at", "1.5"}});
  const std::string exp_text = object_of(m, {}, {{"expires_at", R"("1")"}});
  const std::string exp_big = object_of(m, {}, {{"expires_at", "9223372036854775808"}});
  // The error names the field of the inner record and lies at the viewer's closing brace, not at
  // the end of the request.
  const std::string no_key = object_of(request_members(object_of(kPeer, {"public_key"})));
  // Both values are acceptable strings, so the repetition itself is what fails, at the end of the
  // second key.
  const std::string sid_twice = R"({"session_id":"s-0",)" + object_of(m).substr(1);
  const std::string peer_short = object_of(request_members(array_of(kPeer, 5)));
  // The search text for this case joins the end of the address to the bracket, which pins the
  // column to the end of the short array.
  const std::string user_short = object_of(request_members(object_of(kPeer), array_of(kUser, 2)));
  const std::string verified_text =
      object_of(request_members(object_of(kPeer), object_of(kUser, {}, {{"email_verified", "1"}})));
  const std::string mode_null = object_of(m, {}, {{"mode", "null"}});
  // Unknown keys are skipped in the request and in both nested records, and mode takes any string,
  // even an empty one. In "[]x" the length error wins over the stray x, because the record is read
  // before the text behind it is checked.
  run<SessionRequest>(
      {
          {"no preset", object_of(m), kRequest},
          {"null preset", object_of(m, {}, {{"preset", "null"}}), kRequest},
          {"empty preset", object_of(m, {}, {{"preset", "{}"}}), request([](auto& r) { r.preset = PermissionMap{}; })},
          {"preset keeps every key", object_of(m, {}, {{"preset", R"({"input":true,"screen":false,"x":true})"}}),
           request([](auto& r) {
             // preset is an open map, so x is kept here, where an unknown key of a record would be
             // dropped.
             r.preset = PermissionMap{{"input", true}, {"screen", false}, {"x", true}};
           })},
          {"preset repeated key keeps the last", object_of(m, {}, {{"preset", R"({"files":true,"files":false})"}}),
           request([](auto& r) {
             // In this map a later entry replaces an earlier one, while a repeated field of a
             // record is an error.
             r.preset = PermissionMap{{"files", false}};
           })},
          {"array of seven", array_of(m), kRequest},
          {"array of eight", array_of(m, std::string::npos, {R"({"restart":true})"}), request([](auto& r) {
             // Position eight of the array form is preset.
             r.preset = PermissionMap{{"restart", true}};
           })},
          {"nested arrays", object_of(request_members(array_of(kPeer), array_of(kUser))), kRequest},
          {"unknown keys at every level",
           object_of(
               request_members(object_of(kPeer, {}, {{"x", R"({"y":[null]})"}}), object_of(kUser, {}, {{"z", "1.5"}})),
               {}, {{"w", "[[]]"}}),
           kRequest},
          {"negative expiry", object_of(m, {}, {{"expires_at", "-1"}}), request([](auto& r) { r.expires_at = -1; })},
          {"any mode", object_of(m, {}, {{"mode", R"("")"}}), request([](auto& r) { r.mode = ""; })},
          {"line feed after", object_of(m) + "\n", kRequest},

          {"array of six", six, at("invalid length 6, expected struct SessionRequest with 8 elements", six.size())},
          {"array of nine", nine, at("trailing characters", nine.size() - 1)},
          {"preset as list", preset_list,
           at("invalid type: sequence, expected a map", end_of(preset_list, R"("preset":)"))},
          {"preset value not a boolean", preset_number,
           at("invalid type: integer `1`, expected a boolean", end_of(preset_number, "\"input\":1"))},
          {"expiry with fraction", exp_fraction,
           at("invalid type: floating point `1.5`, expected i64", end_of(exp_fraction, "1.5"))},
          {"expiry as text", exp_text, at("invalid type: string \"1\", expected i64", end_of(exp_text, R"("1")"))},
          {"expiry beyond i64", exp_big,
           at("invalid value: integer `9223372036854775808`, expected i64", end_of(exp_big, "9223372036854775808"))},
          {"viewer without key", no_key, at("missing field `public_key`", end_of(no_key, R"("AB:CD"})"))},
          {"session id twice", sid_twice, at("duplicate field `session_id`", end_of(sid_twice, R"("session_id")", 2))},
          {"viewer array of five", peer_short,
           at("invalid length 5, expected struct PeerInfo with 6 elements", end_of(peer_short, R"("AB:CD"])"))},
          {"user array of two", user_short,
           at("invalid length 2, expected struct ViewerUser with 3 elements", end_of(user_short, R"(.org"])"))},
          {"verified as number", verified_text,
           at("invalid type: integer `1`, expected a boolean", end_of(verified_text, "\"email_verified\":1"))},
          {"mode null", mode_null, at("invalid type: null, expected a string", end_of(mode_null, "null"))},
          {"missing same_account", object_of(m, {"same_account"}),
           at("missing field `same_account`", object_of(m, {"same_account"}).size())},
          {"not a record", "[]x", at("invalid length 0, expected struct SessionRequest with 8 elements", 2)},
          {"a text", R"("s")", at("invalid type: string \"s\", expected struct SessionRequest", 3)},
          {"text after", object_of(m) + " x", at("trailing characters", object_of(m).size() + 2)},
      },
      [](std::string_view t) { return deserialize_session_request(t); });
}

TEST(PeerInfoRead, TextAndParsedForms) {
  // The text ends in "x" with its quotes and a bracket, so the opening quote of the surplus value
  // is at column size - 3. Read from a parsed value, the same input is reported by its length, 7,
  // without a column.
  const std::string seven = array_of(kPeer, std::string::npos, {R"("x")"});
  run<PeerInfo>(
      {
          {"object", object_of(kPeer), kPeerInfo},
          {"array", array_of(kPeer), kPeerInfo},
          {"seven in text", seven, at("trailing characters", seven.size() - 3)},
          {"missing key", object_of(kPeer, {"public_key"}),
           at("missing field `public_key`", object_of(kPeer, {"public_key"}).size())},
      },
      [](std::string_view t) { return deserialize_peer_info(t); });
  run<PeerInfo>(
      {
          {"object", object_of(kPeer, {}, {{"extra", "{}"}}), kPeerInfo},
          {"array", array_of(kPeer), kPeerInfo},
          {"seven", seven, "invalid length 7, expected fewer elements in array"},
          {"five", array_of(kPeer, 5), "invalid length 5, expected struct PeerInfo with 6 elements"},
          {"missing key", object_of(kPeer, {"public_key"}), "missing field `public_key`"},
          {"name as number", object_of(kPeer, {}, {{"name", "7"}}), "invalid type: integer `7`, expected a string"},
          {"a number", "1", "invalid type: integer `1`, expected struct PeerInfo"},
      },
      [](std::string_view t) {
        // Parsing inside the lambda lets the table keep plain text while the overload for parsed
        // values is the one tested.
        const auto value = json::parse(t);
        EXPECT_TRUE(value) << t;
        return deserialize_peer_info(*value);
      });
}

// With just email given, display_name is the missing field reported, not the later email_verified.
// Column 13 is the closing brace of {"email":"e"}.
TEST(ViewerUserRead, Forms) {
  run<ViewerUser>(
      {
          {"object", object_of(kUser), kViewerUser},
          {"array", array_of(kUser), kViewerUser},
          {"missing", R"({"email":"e"})", at("missing field `display_name`", 13)},
          {"a boolean", "false", at("invalid type: boolean `false`, expected struct ViewerUser", 5)},
      },
      [](std::string_view t) { return deserialize_viewer_user(t); });
}

// Entries are kept as text without a check that they are addresses. In the array form the outer
// brackets are the record and the inner ones the list, so [[],[]] is a record with one value too
// many, reported at column 5 where the second list opens.
TEST(CandidatesRecord, ReadAndWrite) {
  const std::string wrong = R"({"candidates":[1]})";
  run<Candidates>(
      {
          {"empty", R"({"candidates":[]})", Candidates{}},
          {"any text is kept", R"({"candidates":["192.0.2.1:5000","[2001:db8::1]:7","not an address"]})",
           Candidates{{"192.0.2.1:5000", "[2001:db8::1]:7", "not an address"}}},
          {"array form", R"([["192.0.2.1:5000"]])", Candidates{{"192.0.2.1:5000"}}},
          {"missing", "{}", at("missing field `candidates`", 2)},
          {"empty array", "[]", at("invalid length 0, expected struct Candidates with 1 element", 2)},
          {"null list", R"({"candidates":null})", at("invalid type: null, expected a sequence", 18)},
          {"text list", R"({"candidates":"a"})", at("invalid type: string \"a\", expected a sequence", 17)},
          {"number entry", wrong, at("invalid type: integer `1`, expected a string", end_of(wrong, "1"))},
          {"two values", R"([[],[]])", at("trailing characters", 5)},
      },
      [](std::string_view t) { return deserialize_candidates(t); });

  // An empty list is written as [] and not left out; the reader would refuse {} because candidates
  // is required.
  EXPECT_EQ(serialize_candidates({}), R"({"candidates":[]})");
  const Candidates two{{"192.0.2.1:5000", "[2001:db8::1]:7"}};
  EXPECT_EQ(serialize_candidates(two), R"({"candidates":["192.0.2.1:5000","[2001:db8::1]:7"]})");
  // Writing and reading must cancel out, so the text pinned above is also one the reader accepts.
  EXPECT_EQ(deserialize_candidates(serialize_candidates(two)), two);
}

// reason may be absent from both {} and [], and the record then equals a default one. null is not
// taken for absence and is refused at column 14, its last letter.
TEST(EndedRead, Cases) {
  run<Ended>(
      {
          {"empty object", "{}", Ended{}},
          {"empty array", "[]", Ended{}},
          {"reason", R"({"reason":"host left"})", Ended{"host left"}},
          {"array", R"(["host left"])", Ended{"host left"}},
          {"null reason", R"({"reason":null})", at("invalid type: null, expected a string", 14)},
          {"two values", R"(["a","b"])", at("trailing characters", 6)},
          {"a text", R"("bye")", at("invalid type: string \"bye\", expected struct Ended", 5)},
      },
      [](std::string_view t) { return deserialize_ended(t); });
}

TEST(SessionResponseWrite, RefusalAndAcceptance) {
  // The six flags are positional: screen, input, clipboard, files, audio, restart. With its last
  // member empty, the response is written without relay_rtt_ms, whereas the empty reason of the
  // acceptance below still appears.
  const SessionResponse refusal{false, {true, true, true, false, false, false}, "declined", {}};
  EXPECT_EQ(
      serialize_session_response(refusal),
      R"({"accept":false,"permissions":{"screen":true,"input":true,"clipboard":true,"files":false,"audio":false,"restart":false},"reason":"declined"})");

  // The map always grants the screen, whatever the value says.
  const SessionResponse accepted{
      true, {false, true, false, true, false, true}, "", {{"eu-1", 12}, {"us \"2\"", 4294967295u}}};
  // 4294967295 is the largest 32-bit unsigned value and must not come out as a negative number.
  // The quotes in the second name check that keys are escaped as well as values.
  EXPECT_EQ(
      serialize_session_response(accepted),
      R"({"accept":true,"permissions":{"screen":true,"input":true,"clipboard":false,"files":true,"audio":false,"restart":true},"reason":"","relay_rtt_ms":{"eu-1":12,"us \"2\"":4294967295}})");
  // Even with no flag given, screen is written as true; the other five stay false.
  EXPECT_EQ(serialize_permission_map({}),
            R"({"screen":true,"input":false,"clipboard":false,"files":false,"audio":false,"restart":false})");
}

}  // namespace
}  // namespace tw::engine
