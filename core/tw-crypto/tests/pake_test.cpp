// The password exchange through its public operations, with the real Argon2id stretch.
#include "tw/crypto/pake.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tw/common/encoding.hpp"

namespace tw::crypto {
namespace {

using common::as_bytes;

// The 32-byte channel binding (here a padded text) followed by the session id text.
Bytes context_of(std::string_view binding, std::string_view session_id) {
  // The binding always fills exactly 32 bytes: longer text is cut and shorter text is padded with
  // NULs, so the session id starts at offset 32 whatever the binding. "exporter value one" has 18
  // characters, so 14 NULs follow it, and the 36-character session id brings the context to 68
  // bytes.
  std::string c(binding.substr(0, 32));
  c.resize(32, '\0');
  c += session_id;
  return Bytes(c.begin(), c.end());
}

const std::string kPassword = "correct horse battery";
const Bytes kContext = context_of("exporter value one", "9b3a4c1e-5d6f-4a7b-8c9d-0e1f2a3b4c5d");

template <class T>
std::optional<PakeError::Kind> kind(const PakeResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind();
}

class Pake : public ::testing::Test {
protected:
  // Registration runs the slow password stretch, so one record is made for the whole suite. Tests
  // share it and must only read it; one that changed it would affect those that run later.
  static void SetUpTestSuite() {
    auto r = register_password(as_bytes(kPassword));
    ASSERT_TRUE(r);
    record_ = new PasswordRecord(std::move(*r));
  }
  static void TearDownTestSuite() {
    delete record_;
    record_ = nullptr;
  }
  // Owned by the suite: SetUpTestSuite allocates it and TearDownTestSuite frees it.
  static PasswordRecord* record_;
};
PasswordRecord* Pake::record_ = nullptr;

TEST_F(Pake, RightPasswordGivesBothSidesTheSameKey) {
  auto start = viewer_login_start(as_bytes(kPassword));
  ASSERT_TRUE(start);
  // These names refer into start, so moving client below empties the state held there. Each side's
  // state goes into its finish call by move and serves a single login.
  auto& [ke1, client] = *start;
  auto host = host_login_start(*record_, ke1, kContext);
  ASSERT_TRUE(host);
  auto& [ke2, server] = *host;
  auto finish = viewer_login_finish(std::move(client), as_bytes(kPassword), ke2, kContext);
  ASSERT_TRUE(finish);
  auto& [ke3, viewer_key] = *finish;
  auto host_key = host_login_finish(std::move(server), ke3, kContext);
  ASSERT_TRUE(host_key);
  EXPECT_EQ(*host_key, viewer_key);

  // The field texts on the control stream have the fixed lengths.
  EXPECT_EQ(common::base64_encode(ke1).size(), 128u);
  // Base64 turns each started group of 3 bytes into 4 characters: 96 bytes of KE1 give 32 groups
  // and 128 characters, 320 bytes of KE2 give 107 groups and 428, and 64 bytes of KE3 give 22
  // groups and 88.
  EXPECT_EQ(common::base64_encode(ke2).size(), 428u);
  EXPECT_EQ(common::base64_encode(ke3).size(), 88u);
}

// One login with a fault injected at a given point; says where the exchange stopped.
struct FaultCase {
  const char* name;
  // The defaults describe a login that succeeds, so a case names just what it changes and the
  // error it expects.
  std::string viewer_password = kPassword;
  Bytes viewer_context = kContext;
  // A do-nothing function rather than an empty one, because the loop calls it unconditionally and
  // calling an empty std::function throws.
  std::function<void(Bytes&)> tamper_ke2 = [](Bytes&) {};
  std::function<void(Bytes&)> tamper_ke3 = [](Bytes&) {};
  // Both errors left unset mean that the login must complete. The host's error is compared only
  // when the viewer has accepted KE2.
  std::optional<PakeError::Kind> viewer_error;
  std::optional<PakeError::Kind> host_error;
};

TEST_F(Pake, FaultsStopTheExchangeWhereTheyShould) {
  using K = PakeError::Kind;
  // Declared before the table because one tamper function captures it by reference and reads it
  // when the loop runs.
  Bytes other_element;
  {
    // Some other valid element: the evaluation of a different password.
    auto other = viewer_login_start(as_bytes("another password"));
    ASSERT_TRUE(other);
    // KE1 begins with the 32-byte blinded element. It decodes as a valid element, so putting it
    // into KE2 gets past the decoding check and has to be caught by authentication.
    other_element.assign(other->first.begin(), other->first.begin() + 32);
  }
  // Two kinds of refusal are kept apart. Input with a wrong length or an unacceptable element is
  // malformed; input that parses but does not authenticate is failed. The KE2 offsets hit the
  // evaluated element at 0, the masked response at 100, the server nonce at 200, the key share at
  // 224 to 255 and the last MAC byte at 319.
  const FaultCase cases[] = {
      {.name = "wrong password", .viewer_password = "correct horse batteryX", .viewer_error = K::failed},
      {.name = "empty password", .viewer_password = "", .viewer_error = K::failed},
      {.name = "other channel binding",
       .viewer_context = context_of("exporter value two", "9b3a4c1e-5d6f-4a7b-8c9d-0e1f2a3b4c5d"),
       .viewer_error = K::failed},
      {.name = "other session id",
       .viewer_context = context_of("exporter value one", "9b3a4c1e-5d6f-4a7b-8c9d-0e1f2a3b4c5e"),
       .viewer_error = K::failed},
      {.name = "KE2 evaluated element is the identity",
       .tamper_ke2 = [](Bytes& b) { std::fill_n(b.begin(), 32, 0); },
       .viewer_error = K::malformed},
      {.name = "KE2 evaluated element replaced",
       .tamper_ke2 = [&](Bytes& b) { std::copy(other_element.begin(), other_element.end(), b.begin()); },
       .viewer_error = K::failed},
      {.name = "KE2 masked response", .tamper_ke2 = [](Bytes& b) { b[100] ^= 1; }, .viewer_error = K::failed},
      {.name = "KE2 server nonce", .tamper_ke2 = [](Bytes& b) { b[200] ^= 1; }, .viewer_error = K::failed},
      {.name = "KE2 server key share is the identity",
       .tamper_ke2 = [](Bytes& b) { std::fill_n(b.begin() + 224, 32, 0); },
       .viewer_error = K::malformed},
      {.name = "KE2 server MAC", .tamper_ke2 = [](Bytes& b) { b[319] ^= 0x80; }, .viewer_error = K::failed},
      {.name = "KE2 one byte short", .tamper_ke2 = [](Bytes& b) { b.pop_back(); }, .viewer_error = K::malformed},
      {.name = "KE3 flipped", .tamper_ke3 = [](Bytes& b) { b[7] ^= 4; }, .host_error = K::failed},
      {.name = "KE3 of 63 bytes", .tamper_ke3 = [](Bytes& b) { b.pop_back(); }, .host_error = K::malformed},
      {.name = "KE3 of 65 bytes is judged by its first 64", .tamper_ke3 = [](Bytes& b) { b.push_back(0xAA); }},
      {.name = "KE3 empty", .tamper_ke3 = [](Bytes& b) { b.clear(); }, .host_error = K::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = viewer_login_start(as_bytes(c.viewer_password));
    ASSERT_TRUE(start);
    // The host keeps the registered record and kContext in every case, so a password or context
    // mismatch comes from the viewer's side alone.
    auto host = host_login_start(*record_, start->first, kContext);
    ASSERT_TRUE(host);
    // Copied into a resizable buffer because some faults change the length as well as the content.
    Bytes ke2(host->first.begin(), host->first.end());
    c.tamper_ke2(ke2);
    auto finish = viewer_login_finish(std::move(start->second), as_bytes(c.viewer_password), ke2, c.viewer_context);
    EXPECT_EQ(kind(finish), c.viewer_error);
    // A viewer that refused KE2 has produced no KE3, so there is nothing to hand to the host.
    if (!finish) continue;
    Bytes ke3(finish->first.begin(), finish->first.end());
    c.tamper_ke3(ke3);
    auto done = host_login_finish(std::move(host->second), ke3, kContext);
    EXPECT_EQ(kind(done), c.host_error);
  }
}

TEST_F(Pake, HostRefusesMalformedKe1) {
  auto start = viewer_login_start(as_bytes(kPassword));
  ASSERT_TRUE(start);
  // The untouched KE1 that each case copies, so that damage does not add up from one case to the
  // next.
  const Bytes good(start->first.begin(), start->first.end());
  const std::pair<const char*, std::function<void(Bytes&)>> cases[] = {
      {"95 bytes", [](Bytes& b) { b.pop_back(); }},
      {"97 bytes", [](Bytes& b) { b.push_back(0); }},
      {"identity blinded element", [](Bytes& b) { std::fill_n(b.begin(), 32, 0); }},
      {"non-canonical blinded element", [](Bytes& b) { std::fill_n(b.begin(), 32, 0xff); }},
      {"identity key share", [](Bytes& b) { std::fill(b.begin() + 64, b.end(), 0); }},
      // 2^255 - 18 is p + 1: an unreduced field element, never a canonical encoding.
      {"unreduced key share",
       [](Bytes& b) {
         // Read as little-endian, 32 bytes of 0xff are 2^256 - 1. Setting the top byte to 0x7f
         // gives 2^255 - 1, and lowering the first byte from 0xff to 0xee takes off 17 more, which
         // leaves 2^255 - 18.
         std::fill(b.begin() + 64, b.end(), 0xff);
         b[64] = 0xee;
         b[95] = 0x7f;
       }},
  };
  for (const auto& [name, tamper] : cases) {
    Bytes ke1 = good;
    tamper(ke1);
    EXPECT_EQ(kind(host_login_start(*record_, ke1, kContext)), PakeError::Kind::malformed) << name;
  }
}

TEST_F(Pake, RecordLayoutRoundTripsAndRefusesDamage) {
  const Bytes encoded = encode_password_record(*record_);
  // A 4-byte big-endian length, the 128 bytes of server setup it counts, then 192 bytes of
  // registration with no length of their own.
  ASSERT_EQ(encoded.size(), 324u);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 4), (Bytes{0, 0, 0, 128}));
  EXPECT_EQ(Bytes(encoded.begin() + 4, encoded.begin() + 132), record_->server_setup);
  EXPECT_EQ(Bytes(encoded.begin() + 132, encoded.end()), record_->registration);

  auto parsed = parse_password_record(encoded);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(encode_password_record(*parsed), encoded);

  // Setting b[1] to 0x10 makes the prefix 0x00100080, or 1,048,704 bytes, far past the end. A
  // prefix of 127 stays inside the buffer, so it must be refused for not being 128. The key
  // offsets add the 4-byte prefix: 64 and 96 lie in the server setup, while 132 is where the
  // registration begins.
  const std::pair<const char*, std::function<void(Bytes&)>> damaged[] = {
      {"3 bytes", [](Bytes& b) { b.resize(3); }},
      {"empty", [](Bytes& b) { b.clear(); }},
      {"length prefix past the end", [](Bytes& b) { b[1] = 0x10; }},
      {"length prefix of 127", [](Bytes& b) { b[3] = 127; }},
      {"registration record one byte short", [](Bytes& b) { b.pop_back(); }},
      {"registration record one byte long", [](Bytes& b) { b.push_back(0); }},
      {"zero server key", [](Bytes& b) { std::fill_n(b.begin() + 4 + 64, 32, 0); }},
      {"identity spare key", [](Bytes& b) { std::fill_n(b.begin() + 4 + 96, 32, 0); }},
      {"identity client key", [](Bytes& b) { std::fill_n(b.begin() + 132, 32, 0); }},
  };
  for (const auto& [name, damage] : damaged) {
    Bytes b = encoded;
    damage(b);
    EXPECT_EQ(kind(parse_password_record(b)), PakeError::Kind::malformed) << name;
  }
}

TEST_F(Pake, SamePasswordTwiceGivesTwoRecordsThatBothLogIn) {
  auto second = register_password(as_bytes(kPassword));
  ASSERT_TRUE(second);
  // Both halves differ although the password is the same, so equal passwords cannot be recognised
  // by comparing records, and a setup belongs with the registration made alongside it.
  EXPECT_NE(second->server_setup, record_->server_setup);
  EXPECT_NE(second->registration, record_->registration);

  auto start = viewer_login_start(as_bytes(kPassword));
  auto host = host_login_start(*second, start->first, kContext);
  ASSERT_TRUE(host);
  auto finish = viewer_login_finish(std::move(start->second), as_bytes(kPassword), host->first, kContext);
  ASSERT_TRUE(finish);
  EXPECT_TRUE(host_login_finish(std::move(host->second), finish->first, kContext));
}

TEST(PakeFields, NonCanonicalBase64NeverDecodes) {
  // The control messages carry KE1, KE2 and KE3 in standard base64 with padding.
  for (std::size_t size : {kKe1Size, kKe2Size, kKe3Size}) {
    // 0xfb repeated encodes as "+/v7", so the text uses both characters in which the standard
    // alphabet differs from the URL-safe one. Replacing the leading "+" by "-" is therefore
    // exactly the URL-safe spelling.
    Bytes bytes(size, 0xfb);
    const std::string text = common::base64_encode(bytes);
    ASSERT_TRUE(common::base64_decode(text));
    std::vector<std::string> bad = {text + "=",           text.substr(1),
                                    " " + text,           "-" + text.substr(1),
                                    "_" + text.substr(1), text.substr(0, 4) + "=" + text.substr(5)};
    // KE1's 96 bytes divide by 3 and carry no padding, so this case applies to KE2 with one "="
    // and KE3 with two.
    if (text.ends_with('=')) bad.push_back(text.substr(0, text.find('=')));
    for (const auto& b : bad) EXPECT_FALSE(common::base64_decode(b)) << size << ": " << b;
  }
}

TEST(PakeFields, ErrorTexts) {
  using namespace std::chrono_literals;
  EXPECT_EQ(PakeError::malformed().text(), "malformed message");
  EXPECT_EQ(PakeError::failed().text(), "authentication failed");
  // The unit follows the size of the duration and trailing zeros are dropped: 29,999,876,600 ns
  // prints as 29.9998766s, while 412,500 us is under a second and prints as 412.5ms.
  EXPECT_EQ(PakeError::locked(29'999'876'600ns).text(), "too many attempts; locked for 29.9998766s");
  EXPECT_EQ(PakeError::locked(412'500us).text(), "too many attempts; locked for 412.5ms");
  EXPECT_EQ(PakeError::locked(30s).text(), "too many attempts; locked for 30s");
}

}  // namespace
}  // namespace tw::crypto
