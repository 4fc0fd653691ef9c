// Published vectors for the OPRF and the OPAQUE steps, read from tests/data.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "opaque.hpp"
#include "tw/common/encoding.hpp"

namespace tw::crypto::opaque {
namespace {

// A vector file: groups of "name = hex" lines separated by blank lines.
using Group = std::map<std::string, Bytes>;

// Groups keep the order of the file. A "#" line is skipped without ending its group, and a name
// repeated within a group keeps its last value. A file that cannot be opened fails the test and
// gives an empty list.
std::vector<Group> read_vectors(const std::string& name) {
  std::ifstream in(std::string(TW_CRYPTO_TEST_DATA) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<Group> groups(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // A new group starts only after a filled one, so several blank lines in a row count as one
      // separator.
      if (!groups.back().empty()) groups.emplace_back();
      continue;
    }
    if (line[0] == '#') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    auto value = common::hex_decode(line.substr(eq + 3));
    EXPECT_TRUE(value) << line;
    // Bad hex has already failed the test above; storing an empty value lets the rest of the file
    // be read.
    groups.back()[key] = value.value_or(Bytes{});
  }
  // Blank lines at the end of the file, or a file without values, leave an empty group behind.
  if (groups.back().empty()) groups.pop_back();
  return groups;
}

// A wrong length fails the test, but the copy stops at the shorter of the two sizes, so it never
// reads or writes out of bounds.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Bytes& b) {
  EXPECT_EQ(b.size(), N);
  std::array<std::uint8_t, N> a{};
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

std::string hex(ByteView b) { return common::hex_encode(b); }

// Gives nullopt on success, so comparing the result with an expected Fault also fails when the
// call wrongly succeeds.
template <class T>
std::optional<Fault> fault(const Outcome<T>& o) {
  if (o) return std::nullopt;
  return o.error();
}

class Vectors : public ::testing::Test {
protected:
  // The tests call libsodium directly for random scalars, so it must be started first. sodium_init
  // returns 1 when it was already started, hence the test for at least 0.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(Vectors, ExpandMessageXmdSha512) {
  // RFC 9380 appendix K.3 (expand_message_xmd, SHA-512), 32-byte outputs.
  const std::string dst = "QUUX-V01-CS02-with-expander-SHA512-256";
  const std::pair<std::string, std::string> cases[] = {
      {"", "6b9a7312411d92f921c6f68ca0b6380730a1a4d982c507211a90964c394179ba"},
      {"abc", "0da749f12fbe5483eb066a5f595055679b976e93abe9be6f0f6318bce7aca8dc"},
  };
  for (const auto& [msg, want] : cases) {
    EXPECT_EQ(hex(expand_message_xmd(common::as_bytes(msg), common::as_bytes(dst), 32)), want) << msg;
  }
}

TEST_F(Vectors, OprfDerivesTheKeyAndEveryOutput) {
  const auto groups = read_vectors("oprf-ristretto255-sha512.txt");
  ASSERT_EQ(groups.size(), 3u);
  // The first group holds the key material; the two after it each hold an input and its output
  // under that key.
  const Group& key = groups[0];
  const std::string info(key.at("KeyInfo").begin(), key.at("KeyInfo").end());
  auto kp = derive_key_pair(key.at("Seed"), info);
  ASSERT_TRUE(kp);
  EXPECT_EQ(hex(kp->sk), hex(key.at("skSm")));

  for (std::size_t i = 1; i < groups.size(); ++i) {
    const Bytes& input = groups[i].at("Input");
    // Any blind must give the same output: blinding is undone by finalization.
    for (int round = 0; round < 2; ++round) {
      Scalar blind;
      crypto_core_ristretto255_scalar_random(blind.data());
      // With blind r and key k, the server sees r * H(input) and returns k * r * H(input).
      // Multiplying by the inverse of r leaves k * H(input), which no longer depends on r.
      auto blinded = oprf_blind(input, blind);
      ASSERT_TRUE(blinded);
      auto evaluated = oprf_evaluate(kp->sk, *blinded);
      ASSERT_TRUE(evaluated);
      auto out = oprf_finalize(input, blind, *evaluated);
      ASSERT_TRUE(out);
      EXPECT_EQ(hex(*out), hex(groups[i].at("Output"))) << "input " << hex(input);
    }
  }
}

TEST_F(Vectors, OprfRefusesIdentityAndNonCanonicalElements) {
  Scalar k;
  crypto_core_ristretto255_scalar_random(k.data());
  // In ristretto255 the identity element is encoded as 32 zero bytes.
  const Bytes identity(32, 0);
  // Read as a number this exceeds the field prime, so it is no canonical encoding of an element.
  Bytes non_canonical(32, 0xff);
  EXPECT_EQ(fault(oprf_evaluate(k, identity)), Fault::malformed);
  EXPECT_EQ(fault(oprf_evaluate(k, non_canonical)), Fault::malformed);
  // Zero has no inverse, so finalization could not undo such a blind.
  Scalar zero{};
  EXPECT_FALSE(oprf_blind(common::as_bytes("x"), zero));
  Scalar unreduced;
  unreduced.fill(0xff);
  // This makes the little-endian value 2^253 - 1. The group order is only slightly above 2^252, so
  // the scalar is not reduced.
  unreduced[31] = 0x1f;
  EXPECT_FALSE(oprf_blind(common::as_bytes("x"), unreduced));
}

// googletest builds a new fixture for each test, so every test reads the file again and has its
// own copy of the values.
struct OpaqueVector : Vectors {
  Group v = merged(read_vectors("opaque-3dh-ristretto255-sha512.txt"));
  // Flattens the groups so that tests can look values up by name alone. insert does not overwrite,
  // so if a name occurs in two groups the first one wins.
  static Group merged(const std::vector<Group>& groups) {
    Group all;
    for (const auto& g : groups) all.insert(g.begin(), g.end());
    return all;
  }
  ServerKeys server() const {
    return {fixed<32>(v.at("server_private_key")), fixed<32>(v.at("server_public_key")), v.at("oprf_seed")};
  }
};

TEST_F(OpaqueVector, RegistrationMatchesTheVector) {
  const Scalar blind = fixed<32>(v.at("blind_registration"));
  auto request = create_registration_request(v.at("password"), blind);
  ASSERT_TRUE(request);
  EXPECT_EQ(hex(*request), hex(v.at("registration_request")));

  // The server's OPRF key for this user comes from the seed and the credential identifier, so both
  // must match the vector for the response to match.
  auto response = create_registration_response(*request, fixed<32>(v.at("server_public_key")),
                                               v.at("credential_identifier"), v.at("oprf_seed"));
  ASSERT_TRUE(response);
  EXPECT_EQ(hex(*response), hex(v.at("registration_response")));

  // The vector was made without password stretching, hence Ksf::identity. The envelope nonce is
  // passed in, which makes the record reproducible.
  auto reg =
      finalize_registration(v.at("password"), blind, *response, fixed<32>(v.at("envelope_nonce")), Ksf::identity);
  ASSERT_TRUE(reg);
  EXPECT_EQ(hex(reg->record), hex(v.at("registration_upload")));
  EXPECT_EQ(hex(reg->export_key), hex(v.at("export_key")));
  // The record is a 32-byte client public key, a 64-byte masking key and then the envelope, which
  // therefore starts at 32 + 64 = 96.
  EXPECT_EQ(hex(ByteView(reg->record).subspan(96)), hex(v.at("envelope")));
}

TEST_F(OpaqueVector, LoginMatchesTheVectorWhereItDoesNotDependOnTheBlind) {
  // The record comes from the vector itself, the login blind from us.
  Scalar blind;
  crypto_core_ristretto255_scalar_random(blind.data());
  auto ke1 = generate_ke1(v.at("password"), blind, fixed<32>(v.at("client_nonce")), v.at("client_keyshare_seed"));
  ASSERT_TRUE(ke1);
  // The first 32 bytes of KE1 are the blinded element, which changes with our random blind. The
  // nonce and key share after it do not.
  EXPECT_EQ(hex(ByteView(ke1->ke1).subspan(32)), hex(v.at("KE1_tail")));

  const Ke2Randomness rnd{fixed<32>(v.at("masking_nonce")), fixed<32>(v.at("server_nonce")),
                          fixed<32>(v.at("server_keyshare_seed"))};
  auto ke2 = generate_ke2(server(), v.at("registration_upload"), v.at("credential_identifier"), ke1->ke1,
                          v.at("Context"), rnd);
  ASSERT_TRUE(ke2);
  // Skips the 32-byte evaluated element, which depends on the blind, and stops before the 64-byte
  // server MAC, which covers it through the transcript. Between them lie the masking nonce (32),
  // the masked response (128), the server nonce (32) and the server key share (32), 224 bytes in
  // all.
  EXPECT_EQ(hex(ByteView(ke2->ke2).subspan(32, 224)), hex(v.at("KE2_middle")));

  auto trace = trace_login(ke1->state, v.at("password"), ke2->ke2, v.at("Context"), Ksf::identity);
  ASSERT_TRUE(trace);
  // Unblinding has removed the random blind by this point, so these intermediate values can be
  // compared with the vector.
  EXPECT_EQ(hex(trace->randomized_password), hex(v.at("randomized_password")));
  EXPECT_EQ(hex(trace->auth_key), hex(v.at("auth_key")));
  EXPECT_EQ(hex(trace->client_public_key), hex(v.at("client_public_key")));

  auto ke3 = generate_ke3(ke1->state, v.at("password"), ke2->ke2, v.at("Context"), Ksf::identity);
  ASSERT_TRUE(ke3);
  EXPECT_EQ(hex(ke3->export_key), hex(v.at("export_key")));
  auto server_key = server_finish(ke2->state, ke3->ke3);
  ASSERT_TRUE(server_key);
  // The session key covers the transcript and so changes with the blind. Here the two sides can
  // only be compared with each other, not with the vector.
  EXPECT_EQ(hex(*server_key), hex(ke3->session_key));
}

// Taking the login blind from the vector as well fixes the whole transcript, so the messages, MACs
// and session key can be compared in full.
TEST_F(OpaqueVector, LoginMatchesTheVectorByteForByte) {
  auto ke1 = generate_ke1(v.at("password"), fixed<32>(v.at("blind_login")), fixed<32>(v.at("client_nonce")),
                          v.at("client_keyshare_seed"));
  ASSERT_TRUE(ke1);
  EXPECT_EQ(hex(ke1->ke1), hex(v.at("KE1")));

  const Ke2Randomness rnd{fixed<32>(v.at("masking_nonce")), fixed<32>(v.at("server_nonce")),
                          fixed<32>(v.at("server_keyshare_seed"))};
  auto ke2 = generate_ke2(server(), v.at("registration_upload"), v.at("credential_identifier"), ke1->ke1,
                          v.at("Context"), rnd);
  ASSERT_TRUE(ke2);
  EXPECT_EQ(hex(ke2->ke2), hex(v.at("KE2")));

  auto ke3 = generate_ke3(ke1->state, v.at("password"), ke2->ke2, v.at("Context"), Ksf::identity);
  ASSERT_TRUE(ke3);
  EXPECT_EQ(hex(ke3->ke3), hex(v.at("KE3")));
  EXPECT_EQ(hex(ke3->session_key), hex(v.at("session_key")));
  auto server_key = server_finish(ke2->state, ke3->ke3);
  ASSERT_TRUE(server_key);
  EXPECT_EQ(hex(*server_key), hex(v.at("session_key")));
}

TEST_F(OpaqueVector, ArgonStretchChangesEverythingAfterTheOprf) {
  // Our configuration: the same inputs under Argon2id give a different record that still logs in.
  const Scalar blind = fixed<32>(v.at("blind_registration"));
  auto request = create_registration_request(v.at("password"), blind);
  auto response = create_registration_response(*request, fixed<32>(v.at("server_public_key")),
                                               v.at("credential_identifier"), v.at("oprf_seed"));
  ASSERT_TRUE(response);
  auto reg =
      finalize_registration(v.at("password"), blind, *response, fixed<32>(v.at("envelope_nonce")), Ksf::argon2id);
  ASSERT_TRUE(reg);
  // The blind, the server's response and the envelope nonce are those of the vector, so only the
  // stretching can account for the difference.
  EXPECT_NE(hex(reg->record), hex(v.at("registration_upload")));

  Scalar login_blind;
  crypto_core_ristretto255_scalar_random(login_blind.data());
  auto ke1 = generate_ke1(v.at("password"), login_blind, fixed<32>(v.at("client_nonce")), v.at("client_keyshare_seed"));
  const Ke2Randomness rnd{fixed<32>(v.at("masking_nonce")), fixed<32>(v.at("server_nonce")),
                          fixed<32>(v.at("server_keyshare_seed"))};
  // The server gets the new record in place of the vector's upload, and needs no word of how the
  // password was stretched.
  auto ke2 = generate_ke2(server(), reg->record, v.at("credential_identifier"), ke1->ke1, v.at("Context"), rnd);
  ASSERT_TRUE(ke2);
  // A client that stretches differently from the registration cannot open the envelope.
  EXPECT_EQ(fault(generate_ke3(ke1->state, v.at("password"), ke2->ke2, v.at("Context"), Ksf::identity)), Fault::failed);
  // Uses the same client state and KE2 as the refused attempt above, so only the stretching
  // decides between failure and success.
  auto ke3 = generate_ke3(ke1->state, v.at("password"), ke2->ke2, v.at("Context"), Ksf::argon2id);
  ASSERT_TRUE(ke3);
  // The export key does not depend on the login blind: a login recovers the one that registration
  // returned.
  EXPECT_EQ(hex(ke3->export_key), hex(reg->export_key));
  // Success here means that the server accepted the client's MAC, so both sides derived matching
  // keys from the new record.
  EXPECT_TRUE(server_finish(ke2->state, ke3->ke3));
}

}  // namespace
}  // namespace tw::crypto::opaque
