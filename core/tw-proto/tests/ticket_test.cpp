/*
 * Tests ticket verification, the building of the key map, and fingerprints. Tickets are put
 * together by Parts and signed through libsodium, so the verifier is not measured against the
 * project's own signing code. The case tables change one part of a valid ticket and expect a fixed
 * text, which pins both the rules and the order in which they are applied. The clock is a constant
 * passed in as now.
 */
#include "tw/proto/ticket.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <optional>
#include <string>

#include "tw/common/encoding.hpp"

namespace tw::proto {
namespace {

using common::as_bytes;
using common::base64url_encode;

// RFC 8032 TEST 1 and TEST 2 key pairs stand in for two of the control plane's signing keys.
const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* kPublic2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

constexpr std::int64_t kNow = 1'750'000'000;
// This is the real fingerprint of kPublic1, which the last test recomputes.
const std::string kFpViewer =
    "21:FE:31:DF:A1:54:A2:61:62:6B:F8:54:04:6F:D2:27:1B:7B:ED:4B:6A:BE:45:AA:58:87:7E:F4:7F:97:21:B9";
// Only filler of a fingerprint's length. Tickets carrying it are still accepted, so verification
// does not look at the form of a fingerprint.
const std::string kFpHost = std::string(95, 'A');

Ed25519PublicKey key_of(const char* hex) {
  Ed25519PublicKey k;
  auto b = common::hex_decode(hex).value();
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Returns the signature as the third segment needs it, in base64url. The input must be the encoded
// segments joined by a dot, because the verifier checks those exact characters.
std::string sign(std::string_view input, const char* seed_hex) {
  const auto seed = common::hex_decode(seed_hex).value();
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(), sk);
  return base64url_encode(sig);
}

std::string b64(std::string_view s) { return base64url_encode(as_bytes(s)); }

// The arguments are raw JSON pieces, so a text value has to bring its own quotes. That lets a case
// pass a fraction, an exponent or a quoted number as exp. The default exp is 60 seconds after
// kNow.
std::string claims_json(std::string_view exp = "1750000060", std::string_view iss = "\"tarnwick-cp\"",
                        std::string_view typ = "\"tw-ticket\"") {
  return std::string("{\"typ\":") + std::string(typ) + ",\"sid\":\"3f1e9a2b-6c4d-4e8f-9a0b-1c2d3e4f5a6b\"," +
         "\"viewer\":{\"did\":\"dev-viewer\",\"fp\":\"" + kFpViewer + "\"}," +
         "\"host\":{\"did\":\"dev-host\",\"fp\":\"" + kFpHost +
         "\"},\"mode\":\"control\",\"jti\":\"t-0001\",\"iss\":" + std::string(iss) + ",\"exp\":" + std::string(exp) +
         "}";
}

// A ticket from its parts; the signature covers the two encoded segments as given.
struct Parts {
  // The defaults belong together: kid "k1" names the public key of kSeed1 in two_keys. A case
  // overrides single members and leaves the rest valid.
  std::string header = R"({"alg":"EdDSA","kid":"k1"})";
  std::string claims = claims_json();
  const char* seed = kSeed1;
  std::string text() const {
    const std::string input = b64(header) + "." + b64(claims);
    return input + "." + sign(input, seed);
  }
};

CpKeys two_keys() { return CpKeys{{"k1", key_of(kPublic1)}, {"k2", key_of(kPublic2)}}; }

// Reduces a result to text; on success the claims are dropped, so the first test checks them field
// by field.
std::string outcome(const std::expected<SessionClaims, TicketError>& r) {
  return r ? std::string("ok") : std::string(ticket_error_text(r.error()));
}

TEST(SessionTicket, ValidTicketGivesItsClaims) {
  auto r = verify_session_ticket(two_keys(), Parts{}.text(), kNow);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->typ, "tw-ticket");
  EXPECT_EQ(r->sid, "3f1e9a2b-6c4d-4e8f-9a0b-1c2d3e4f5a6b");
  EXPECT_EQ(r->viewer, (Party{"dev-viewer", kFpViewer}));
  EXPECT_EQ(r->host, (Party{"dev-host", kFpHost}));
  EXPECT_EQ(r->mode, "control");
  EXPECT_EQ(r->jti, "t-0001");
  EXPECT_EQ(r->iss, "tarnwick-cp");
  EXPECT_EQ(r->exp, 1'750'000'060);
}

TEST(SessionTicket, EveryRefusalHasItsText) {
  const std::string good = Parts{}.text();
  // The last dot ends the signed part, so signed_part is the header and claims segments without
  // the signature.
  const auto dot = good.rfind('.');
  const std::string signed_part = good.substr(0, dot);
  // Produces a ticket with a well-formed signature over some other text. Used with broken claims,
  // it has two faults, and the expected "bad signature" proves that the signature is checked
  // before the claims are decoded.
  auto with_claims_resigned_wrongly = [](std::string claims) {
    Parts p{.claims = std::move(claims)};
    const std::string input = b64(p.header) + "." + b64(p.claims);
    return input + "." + sign("something else", kSeed1);
  };
  struct Case {
    const char* name;
    std::string ticket;
    std::string want;
    std::int64_t now = kNow;
  };
  // The groups follow the order of the verifier's stages. The re-encoded header case has the same
  // JSON members in another order, so it means the same but its bytes differ, and the signature
  // must fail. Numbers are taken strictly: 1750000060.0 and 2e9 are refused for exp although both
  // are whole. Records may also arrive as arrays in member order.
  const Case cases[] = {
      // segments
      {"four segments", good + ".AAAA", "malformed token"},
      {"one full stop", signed_part, "malformed token"},
      {"no full stop", "abc", "malformed token"},
      {"padded header segment", b64(Parts{}.header) + "=." + good.substr(good.find('.') + 1), "malformed token"},
      {"empty header segment", good.substr(good.find('.')), "malformed token"},
      // header
      {"alg in lower case", Parts{.header = R"({"alg":"eddsa","kid":"k1"})"}.text(), "wrong issuer or token type"},
      {"alg ES256", Parts{.header = R"({"alg":"ES256","kid":"k1"})"}.text(), "wrong issuer or token type"},
      {"header without kid", Parts{.header = R"({"alg":"EdDSA"})"}.text(), "malformed token"},
      {"header that is not JSON", Parts{.header = "alg=EdDSA"}.text(), "malformed token"},
      {"header with an extra member", Parts{.header = R"({"alg":"EdDSA","typ":"JWT","kid":"k1"})"}.text(), "ok"},
      {"header in array form", Parts{.header = R"(["EdDSA","k1"])"}.text(), "ok"},
      {"duplicate kid", Parts{.header = R"({"alg":"EdDSA","kid":"k1","kid":"k2"})"}.text(), "malformed token"},
      // key
      {"kid in other letter case", Parts{.header = R"({"alg":"EdDSA","kid":"K1"})"}.text(), "unknown signing key"},
      {"kid not in the map", Parts{.header = R"({"alg":"EdDSA","kid":"k3"})"}.text(), "unknown signing key"},
      {"signed by the other key", Parts{.seed = kSeed2}.text(), "bad signature"},
      {"signed by k2 and named k2", Parts{.header = R"({"alg":"EdDSA","kid":"k2"})", .seed = kSeed2}.text(), "ok"},
      // signature
      {"empty signature segment", signed_part + ".", "bad signature"},
      {"signature not base64url", signed_part + ".!!!!", "malformed token"},
      {"signature with padding", good + "==", "malformed token"},
      {"signature of 63 bytes", signed_part + "." + base64url_encode(std::vector<std::uint8_t>(63, 1)),
       "bad signature"},
      {"signature over a re-encoded header",
       b64(R"({"kid":"k1","alg":"EdDSA"})") + "." + b64(claims_json()) + "." +
           sign(b64(R"({"alg":"EdDSA","kid":"k1"})") + "." + b64(claims_json()), kSeed1),
       "bad signature"},
      {"claims changed after signing",
       signed_part.substr(0, signed_part.find('.') + 1) + b64(claims_json("1750000061")) + good.substr(dot),
       "bad signature"},
      {"fingerprints swapped after signing",
       b64(Parts{}.header) + "." + b64([] {
         // Both fingerprints have 95 characters, so the first replacement does not shift the
         // position found for the second. The result is still valid JSON, which leaves the
         // signature as the only thing that can refuse it.
         std::string c = claims_json();
         const auto v = c.find(kFpViewer), h = c.find(kFpHost);
         c.replace(h, kFpHost.size(), kFpViewer);
         c.replace(v, kFpViewer.size(), kFpHost);
         return c;
       }()) +
           good.substr(dot),
       "bad signature"},
      {"wrong signature over broken claims", with_claims_resigned_wrongly("{\"typ\":"), "bad signature"},
      // claims
      {"claims that are not JSON", Parts{.claims = "{\"typ\":"}.text(), "malformed token"},
      {"claims with trailing text", Parts{.claims = claims_json() + " x"}.text(), "malformed token"},
      {"claims with trailing white space", Parts{.claims = claims_json() + " \t\r\n"}.text(), "ok"},
      {"claims without jti",
       Parts{.claims = R"({"typ":"tw-ticket","sid":"s","viewer":{"did":"a","fp":"b"},)"
                       R"("host":{"did":"c","fp":"d"},"mode":"m","iss":"tarnwick-cp","exp":1750000060})"}
           .text(),
       "malformed token"},
      {"claims in array form",
       Parts{.claims = R"(["tw-ticket","s",["a","b"],{"did":"c","fp":"d"},"m","j","tarnwick-cp",1750000060])"}.text(),
       "ok"},
      {"typ differs", Parts{.claims = claims_json("1750000060", "\"tarnwick-cp\"", "\"tw-Ticket\"")}.text(),
       "wrong issuer or token type"},
      {"iss with a trailing blank", Parts{.claims = claims_json("1750000060", "\"tarnwick-cp \"")}.text(),
       "wrong issuer or token type"},
      {"iss of another service", Parts{.claims = claims_json("1750000060", "\"other-cp\"")}.text(),
       "wrong issuer or token type"},
      // expiry
      {"exp equal to now", Parts{}.text(), "expired", 1'750'000'060},
      {"exp one second later than now", Parts{}.text(), "ok", 1'750'000'059},
      {"exp far in the past", Parts{.claims = claims_json("-5")}.text(), "expired"},
      {"exp with a fraction", Parts{.claims = claims_json("1750000060.0")}.text(), "malformed token"},
      {"exp with an exponent", Parts{.claims = claims_json("2e9")}.text(), "malformed token"},
      {"exp as a text", Parts{.claims = claims_json("\"1750000060\"")}.text(), "malformed token"},
      {"exp above the signed 64-bit range", Parts{.claims = claims_json("9223372036854775808")}.text(),
       "malformed token"},
      {"exp at the top of the range", Parts{.claims = claims_json("9223372036854775807")}.text(), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(verify_session_ticket(two_keys(), c.ticket, c.now)), c.want) << c.name;
  }
  // With no keys at all, even a good ticket stops at the key lookup.
  EXPECT_EQ(outcome(verify_session_ticket(CpKeys{}, good, kNow)), "unknown signing key");
}

TEST(CpKeys, BuiltFromTheServiceList) {
  const std::string x1 = base64url_encode(key_of(kPublic1));
  const std::string x2 = base64url_encode(key_of(kPublic2));
  using List = std::vector<std::pair<std::string, std::string>>;

  // The list names k1 twice, so three entries leave two keys, and k1 ends up with the second
  // value.
  auto keys = cp_keys_from_list(List{{"k1", x1}, {"k2", x2}, {"k1", x2}});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at("k1"), key_of(kPublic2)) << "a later entry replaces an earlier one";
  // An empty list counts as success and gives an empty map, with which no ticket verifies.
  EXPECT_TRUE(cp_keys_from_list(List{}));

  // The last two entries have the right length of 32 bytes, so it takes the check of the key
  // itself to refuse them. The others already fail on decoding or on length.
  const std::pair<const char*, std::string> bad[] = {
      {"31 bytes", base64url_encode(std::vector<std::uint8_t>(31, 9))},
      {"33 bytes", base64url_encode(std::vector<std::uint8_t>(33, 9))},
      {"padded", x1 + "="},
      {"standard alphabet", "+" + x1.substr(1)},
      {"small-order point", base64url_encode(std::vector<std::uint8_t>(32, 0))},
      {"non-canonical encoding",
       base64url_encode(
           common::hex_decode("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").value())},
  };
  for (const auto& [name, x] : bad) {
    // A valid entry comes first, which shows that one bad entry fails the whole call and no
    // partial map is returned.
    auto r = cp_keys_from_list(List{{"k1", x1}, {"k9", x}});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(ticket_error_text(r.error()), "malformed token") << name;
  }
}

TEST(DeviceFingerprint, IsSha256InUpperCaseHexPairs) {
  // Checked against an independent SHA-256 of the RFC 8032 TEST 1 public key.
  const auto key = key_of(kPublic1);
  // The fingerprint is taken over the 32 raw key bytes, not over their hex or base64url text.
  EXPECT_EQ(device_fingerprint(key), kFpViewer);
  EXPECT_EQ(device_fingerprint(key).size(), 95u);
  EXPECT_NE(device_fingerprint(key_of(kPublic2)), kFpViewer);
}

}  // namespace
}  // namespace tw::proto
