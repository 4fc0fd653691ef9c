/*
 * Pins the envelope format and its checks: the JSON form, the text that gets signed, and the
 * result of verification for each rule and each signed field. Most tests start from
 * signed_envelope, which makes an envelope that verifies at kNow under kDevice, then change one
 * thing and compare the text of the outcome. The fixed keys and the fixed clock keep the results
 * repeatable, apart from the envelope id, which differs from call to call.
 */
#include "tw/proto/envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "tw/common/encoding.hpp"

namespace tw::proto {
namespace {

using common::as_bytes;

constexpr std::int64_t kNow = 1'750'000'000;

// A key pair made from a seed of 32 equal bytes, so each run gets the same keys. The member order
// matters: pk is initialised from key, so key has to be declared first.
struct TestKey {
  crypto::SigningKey key;
  Ed25519PublicKey pk;
  explicit TestKey(std::uint8_t fill) : key(make(fill)), pk(key.public_key()) {}
  static crypto::SigningKey make(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    return crypto::SigningKey::from_seed(seed);
  }
};
// kDevice signs the envelopes here, and kOther serves as a key that must not verify them.
const TestKey kDevice(1), kOther(2);

// A body record like the ones signaling carries.
struct CandidatesBody {
  std::vector<std::string> candidates;
};
constexpr auto json_type(json::Tag<CandidatesBody>) {
  return json::record<CandidatesBody>("Candidates", json::field("candidates", &CandidatesBody::candidates));
}

// The sender is fixed as "dev-a" and the timestamp defaults to kNow, so an untouched result passes
// at kNow. Tests that change a field afterwards leave the signature stale unless they sign again.
Envelope signed_envelope(std::string_view sid = "sess-1", std::string_view to = "dev-b", std::int64_t ts = kNow,
                         std::string_view body = R"({"candidates":["192.0.2.1:4000"]})") {
  auto e = new_envelope("peer.candidates", sid, "dev-a", to, ts, as_bytes(body));
  EXPECT_TRUE(e);
  sign_envelope(*e, kDevice.key);
  return *e;
}

// Folds success and every error into one text, so a table can hold the expected outcome as a plain
// string.
std::string outcome(const std::expected<void, EnvelopeError>& r) {
  return r ? "ok" : std::string(envelope_error_text(r.error()));
}

TEST(Envelope, NewEnvelopeFields) {
  auto e = new_envelope("srv.session_ended", "", "server", "", -7, as_bytes("{}"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->v, 1);
  EXPECT_EQ(e->id.size(), 32u);
  EXPECT_EQ(e->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two envelopes must not share an id, even when made one right after the other.
  EXPECT_NE(new_envelope("t", "", "f", "", 0, {})->id, e->id);
  // The body is held as unpadded base64url, not as the raw bytes passed in: "{}" becomes "e30".
  EXPECT_EQ(e->body, "e30");
  EXPECT_EQ(e->ts, -7);
  EXPECT_EQ(e->sig, "");
  const std::uint8_t raw[] = {0x00, 0x9f, 0xff};
  EXPECT_EQ(hex_lower(raw), "009fff");
}

TEST(Envelope, JsonFormAndSigningTextWithEmptySidAndTo) {
  Envelope e{.id = "00ff", .type = "session.response", .from = "dev-h", .ts = -3, .body = "e30"};
  EXPECT_EQ(json::to_text(e),
            R"({"v":1,"id":"00ff","type":"session.response","from":"dev-h","ts":-3,"body":"e30","sig":""})");
  // An empty sid or to disappears from the JSON but keeps its blank line here, so the text has
  // nine lines in either case. If blank lines were dropped, sid "a" with from "b" would sign the
  // same text as from "a" with to "b". The sig field is not part of the text.
  EXPECT_EQ(envelope_signing_text(e), "tarnwick-env-v1\n1\nsession.response\n\ndev-h\n\n-3\n00ff\ne30");

  e.sid = "s1";
  e.to = "dev-v";
  e.sig = "AA";
  EXPECT_EQ(json::to_text(e),
            R"({"v":1,"id":"00ff","type":"session.response","sid":"s1","from":"dev-h","to":"dev-v","ts":-3,)"
            R"("body":"e30","sig":"AA"})");
  EXPECT_EQ(envelope_signing_text(e), "tarnwick-env-v1\n1\nsession.response\ns1\ndev-h\ndev-v\n-3\n00ff\ne30");
}

TEST(Envelope, ReadsItsJsonForm) {
  const Envelope sent = signed_envelope();
  auto back = json::from_text<Envelope>(json::to_text(sent));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sent);
  EXPECT_EQ(outcome(verify_envelope(*back, kDevice.pk, kNow)), "ok");

  // sid, to and sig may be absent; unknown keys are ignored.
  auto minimal =
      json::from_text<Envelope>(R"({"extra":[1],"body":"","ts":5,"from":"server","type":"t","id":"x","v":1})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->sid, "");
  EXPECT_EQ(minimal->to, "");
  EXPECT_EQ(minimal->sig, "");
  // Each text leaves out one required key, in the order v, id, type, from, ts, body.
  for (const char* missing :
       {R"({"id":"x","type":"t","from":"f","ts":1,"body":""})", R"({"v":1,"type":"t","from":"f","ts":1,"body":""})",
        R"({"v":1,"id":"x","from":"f","ts":1,"body":""})", R"({"v":1,"id":"x","type":"t","ts":1,"body":""})",
        R"({"v":1,"id":"x","type":"t","from":"f","body":""})", R"({"v":1,"id":"x","type":"t","from":"f","ts":1})"}) {
    EXPECT_FALSE(json::from_text<Envelope>(missing)) << missing;
  }
}

TEST(Envelope, VerificationRules) {
  // Cases that set resign carry a valid signature, so the rule under test alone decides the
  // result. Those without it change a field under the old signature. The extreme times are as far
  // apart as 64 bits allow, so a plain signed subtraction of the two would overflow.
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;  // applied after signing
    std::string want;
    std::int64_t now = kNow;
    bool resign = false;  // sign again after the change
  };
  // The body limit applies to the encoded text, since this string goes straight into the body
  // field. It is exactly at the limit, and one more character is refused.
  const std::string big(65'536, 'A');
  const Case cases[] = {
      {"untouched", [](Envelope&) {}, "ok"},
      {"ts 60 s before now", [](Envelope& e) { e.ts = kNow - 60; }, "ok", kNow, true},
      {"ts 60 s after now", [](Envelope& e) { e.ts = kNow + 60; }, "ok", kNow, true},
      {"ts 61 s before now", [](Envelope& e) { e.ts = kNow - 61; }, "stale or future timestamp", kNow, true},
      {"ts 61 s after now", [](Envelope& e) { e.ts = kNow + 61; }, "stale or future timestamp", kNow, true},
      {"extreme times", [](Envelope& e) { e.ts = std::numeric_limits<std::int64_t>::max(); },
       "stale or future timestamp", std::numeric_limits<std::int64_t>::min(), true},
      {"id of 64 characters", [](Envelope& e) { e.id = std::string(64, 'f'); }, "ok", kNow, true},
      {"id of 65 characters", [](Envelope& e) { e.id = std::string(65, 'f'); }, "malformed envelope", kNow, true},
      {"id that is not hexadecimal", [](Envelope& e) { e.id = "not hex at all"; }, "ok", kNow, true},
      {"empty id", [](Envelope& e) { e.id.clear(); }, "malformed envelope", kNow, true},
      {"version 2", [](Envelope& e) { e.v = 2; }, "malformed envelope", kNow, true},
      {"empty type", [](Envelope& e) { e.type.clear(); }, "malformed envelope", kNow, true},
      {"empty from", [](Envelope& e) { e.from.clear(); }, "malformed envelope", kNow, true},
      {"body of 65,536 bytes", [&](Envelope& e) { e.body = big; }, "ok", kNow, true},
      {"body of 65,537 bytes", [&](Envelope& e) { e.body = big + "A"; }, "malformed envelope", kNow, true},
      {"malformed before stale",
       [](Envelope& e) {
         // Version, timestamp and signature are all wrong here, and the form check must win.
         e.v = 0;
         e.ts = 0;
       },
       "malformed envelope"},
      // Every signed field is covered.
      {"type changed", [](Envelope& e) { e.type = "peer.candidatez"; }, "bad signature"},
      {"sid changed", [](Envelope& e) { e.sid = "sess-2"; }, "bad signature"},
      {"sid emptied", [](Envelope& e) { e.sid.clear(); }, "bad signature"},
      {"from changed", [](Envelope& e) { e.from = "dev-x"; }, "bad signature"},
      {"to changed", [](Envelope& e) { e.to = "dev-c"; }, "bad signature"},
      {"id changed", [](Envelope& e) { e.id[0] = e.id[0] == 'a' ? 'b' : 'a'; }, "bad signature"},
      {"body changed", [](Envelope& e) { e.body = "e30"; }, "bad signature"},
      {"ts moved within the window", [](Envelope& e) { e.ts += 1; }, "bad signature"},
      {"sig padded", [](Envelope& e) { e.sig += "=="; }, "bad signature"},
      {"sig of 63 bytes", [](Envelope& e) { e.sig = common::base64url_encode(std::vector<std::uint8_t>(63)); },
       "bad signature"},
      {"sig missing", [](Envelope& e) { e.sig.clear(); }, "bad signature"},
      {"sig not base64url", [](Envelope& e) { e.sig[5] = '+'; }, "bad signature"},
  };
  for (const auto& c : cases) {
    Envelope e = signed_envelope();
    c.change(e);
    // Signing has to follow the change, otherwise the signature would cover the old field values.
    if (c.resign) sign_envelope(e, kDevice.key);
    EXPECT_EQ(outcome(verify_envelope(e, kDevice.pk, c.now)), c.want) << c.name;
  }

  // An envelope whose sid and to were empty when signed fails once either is filled in.
  for (auto fill : {&Envelope::sid, &Envelope::to}) {
    Envelope e = signed_envelope("", "");
    // The pointer to member lets one loop fill either field. The blank lines in the signing text
    // are what make the added "x" show up as a bad signature.
    e.*fill = "x";
    EXPECT_EQ(outcome(verify_envelope(e, kDevice.pk, kNow)), "bad signature");
  }
  EXPECT_EQ(outcome(verify_envelope(signed_envelope(), kOther.pk, kNow)), "bad signature");
}

TEST(Envelope, AnyOfSeveralKeys) {
  const Envelope e = signed_envelope();
  const std::vector<Ed25519PublicKey> both = {kOther.pk, kDevice.pk};
  // The matching key stands second, so the search has to go on after the first key fails.
  EXPECT_EQ(outcome(verify_envelope_any(e, both, kNow)), "ok");
  // Without any key the envelope is refused, so an empty key list can't let it through.
  EXPECT_EQ(outcome(verify_envelope_any(e, {}, kNow)), "bad signature");
  EXPECT_EQ(outcome(verify_envelope_any(e, std::vector{kOther.pk}, kNow)), "bad signature");
  // The last key's result is reported when none verifies.
  EXPECT_EQ(outcome(verify_envelope_any(e, both, kNow + 100)), "stale or future timestamp");
  CpKeys keys{{"a", kOther.pk}, {"b", kDevice.pk}};
  // cp_key_list turns the map into the list of keys that verify_envelope_any takes, so the key
  // names play no part in the match.
  EXPECT_EQ(outcome(verify_envelope_any(e, cp_key_list(keys), kNow)), "ok");
}

TEST(Envelope, DecodesItsBodyOrSaysMalformed) {
  // The template argument picks the record that the body is read as; the caller has to know it
  // from the envelope's type.
  auto body = signed_envelope().decode_body<CandidatesBody>();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->candidates, std::vector<std::string>{"192.0.2.1:4000"});

  // The texts fail at different stages: base64url, JSON syntax, the type of a field, and text left
  // over after the record. All four are reported as the same error, so a caller can't tell them
  // apart.
  const std::pair<const char*, std::string> bad[] = {
      {"not base64url", "e30="},
      {"not JSON", common::base64url_encode(as_bytes("{"))},
      {"wrong record", common::base64url_encode(as_bytes(R"({"candidates":"x"})"))},
      {"trailing text", common::base64url_encode(as_bytes(R"({"candidates":[]} x)"))},
  };
  for (const auto& [name, text] : bad) {
    Envelope e = signed_envelope();
    e.body = text;
    auto r = e.decode_body<CandidatesBody>();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), EnvelopeError::malformed) << name;
  }
}

}  // namespace
}  // namespace tw::proto
