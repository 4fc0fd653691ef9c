// The front end's account API against the service over loopback: sign-in with and without
// two-step codes (made with liboath, as an authenticator app makes them), rotating refresh
// tokens, expiry on the service's clock, the profile, devices, address book, reports and signed
// update offers; failures in the account API's form.
#include <gtest/gtest.h>
#include <liboath/oath.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "service_fixture.hpp"
#include "tw/common/encoding.hpp"

namespace tw::control_plane::testing {
namespace {

/// The account API's failure form: "code" and "message" inside "error", nothing at the top.
void expect_account_failure(const Answer& a, long status, std::string_view code) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.error_text("code"), code) << a.body;
  EXPECT_FALSE(a.error_text("message").empty()) << a.body;
  // A "code" at the top belongs to the engine's failure form; its absence shows that the answer
  // uses the account form alone.
  EXPECT_EQ(a.json().find("code"), nullptr) << a.body;
}

/// The six-digit code an authenticator app shows for `base32` at `unix_time`.
std::string totp(std::string_view base32, std::int64_t unix_time) {
  static const bool ready = oath_init() == OATH_OK;
  EXPECT_TRUE(ready);
  char* secret = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(oath_base32_decode(base32.data(), base32.size(), &secret, &len), OATH_OK);
  // Six digits and the closing NUL.
  char code[7] = {};
  // Steps are 30 s counted from 0, so the code changes at multiples of 30: times 30 to 59 share
  // one code and 60 starts the next.
  EXPECT_EQ(oath_totp_generate(secret, len, static_cast<time_t>(unix_time), 30, 0, 6, code), OATH_OK);
  std::free(secret);
  return code;
}

// Nothing is escaped, so neither value may hold a quote or a backslash.
std::string login_body(std::string_view email, std::string_view password) {
  return "{\"email\":\"" + std::string(email) + "\",\"password\":\"" + std::string(password) + "\"}";
}

/// Expiry and code windows are checked at their exact second, so the real time must not move
/// under them: only the test moves the clock.
class AccountApi : public ServiceTest {
protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service->hold_clock();
  }
};

TEST_F(AccountApi, SignInGivesTokensForTheUserAndRefusesWrongCredentials) {
  // The lookup ignores the case of the address, and the profile below shows the account's own
  // spelling, not the one typed here.
  const Answer a = http->post("/v1/auth/login", login_body("Alice@Example.TEST", kPassword));
  ASSERT_EQ(a.status, 200) << a.body;
  const auto v = a.json();
  EXPECT_EQ(*v.find("expires_in")->as_u64(), 900u);
  EXPECT_FALSE(a.text("refresh_token").empty());
  const Answer me = http->get("/v1/me", a.text("access_token"));
  ASSERT_EQ(me.status, 200);
  // The "user" object of the sign-in and the answer of the profile call must be the same JSON.
  EXPECT_EQ(me.json(), *v.find("user"));
  EXPECT_EQ(me.text("email"), kAlice);
  EXPECT_EQ(me.text("display_name"), "Alice");

  // A wrong password and an unknown address get the same status and code, so the answer does not
  // tell which addresses have accounts.
  expect_account_failure(http->post("/v1/auth/login", login_body(kAlice, "wrong password")), 401,
                         "invalid_credentials");
  expect_account_failure(http->post("/v1/auth/login", login_body("nobody@example.test", kPassword)), 401,
                         "invalid_credentials");
  expect_account_failure(http->post("/v1/auth/login", "{\"email\":1}"), 400, "bad_request");
  expect_account_failure(http->get("/v1/me"), 401, "unauthorized");
  // A call that does not exist may come from either client: both forms.
  const Answer unknown = http->get("/v1/no-such-call", a.text("access_token"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.text("code"), "not_found");
  EXPECT_EQ(unknown.error_text("code"), "not_found");
}

TEST_F(AccountApi, ThePagesOriginMayCallWithATokenAndAJsonBody) {
  // The front end's page has an origin of its own: its browser asks first, then reads answers.
  const Answer preflight = http->call("OPTIONS", "/v1/auth/login", {}, {},
                                      {"Origin: tarnwick://app", "Access-Control-Request-Method: POST",
                                       "Access-Control-Request-Headers: authorization, content-type"});
  EXPECT_EQ(preflight.status, 204);
  // Header names have no fixed case, so both sides are lowered before the search; this ignores
  // case in the values too.
  for (const char* header :
       {"access-control-allow-origin: *", "access-control-allow-headers: Authorization, Content-Type",
        "access-control-allow-methods: GET, POST, PATCH, DELETE, OPTIONS"}) {
    std::string lower = preflight.headers;
    // The unsigned char parameter matters: `tolower` is undefined for the negative values a plain
    // char may have.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string wanted = header;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find(wanted), std::string::npos) << header << "\n" << preflight.headers;
  }
  // Failures need the header too, or the page's script could not read why a call was refused.
  const Answer failure = http->post("/v1/auth/login", login_body(kAlice, "wrong"));
  EXPECT_NE(failure.headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << failure.headers;
}

TEST_F(AccountApi, FiveFailedSignInsInAMinuteLockTheAddressForTheRestOfIt) {
  // The clock is held, so all five failures fall at the same time. Each still gets 401; the lock
  // shows at the sixth try, where it refuses even the right password.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(http->post("/v1/auth/login", login_body(kAlice, "wrong")).status, 401);
  }
  expect_account_failure(http->post("/v1/auth/login", login_body(kAlice, kPassword)), 429, "rate_limited");
  EXPECT_EQ(http->post("/v1/auth/login", login_body(kBob, kPassword)).status, 200);  // per address
  // 61 s takes the clock past the minute in which the failures were counted.
  service->advance_clock(std::chrono::seconds(61));
  EXPECT_EQ(http->post("/v1/auth/login", login_body(kAlice, kPassword)).status, 200);
}

TEST_F(AccountApi, RefreshTokensRotateAndLogoutRevokesThem) {
  const auto first = sign_in(*http, kAlice, kPassword);
  const Answer refreshed = http->post("/v1/auth/refresh", "{\"refresh_token\":\"" + first.refresh_token + "\"}");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string second = refreshed.text("refresh_token");
  EXPECT_NE(second, first.refresh_token);
  EXPECT_EQ(http->get("/v1/me", refreshed.text("access_token")).status, 200);

  // The old refresh token stopped working when the new one was made.
  expect_account_failure(http->post("/v1/auth/refresh", "{\"refresh_token\":\"" + first.refresh_token + "\"}"), 401,
                         "unauthorized");
  EXPECT_EQ(
      http->post("/v1/auth/logout", "{\"refresh_token\":\"" + second + "\"}", refreshed.text("access_token")).status,
      204);
  expect_account_failure(http->post("/v1/auth/refresh", "{\"refresh_token\":\"" + second + "\"}"), 401, "unauthorized");
}

TEST_F(AccountApi, AccessTokensExpireButTheirRefreshTokenStillWorksUntilItsOwnEnd) {
  const auto who = sign_in(*http, kAlice, kPassword);
  // The token lives 900 s: at 899 it still works, and one second more, at exactly 900, it is
  // refused.
  service->advance_clock(std::chrono::seconds(899));
  EXPECT_EQ(http->get("/v1/me", who.access_token).status, 200);
  service->advance_clock(std::chrono::seconds(1));
  expect_account_failure(http->get("/v1/me", who.access_token), 401, "unauthorized");
  const Answer refreshed = http->post("/v1/auth/refresh", "{\"refresh_token\":\"" + who.refresh_token + "\"}");
  ASSERT_EQ(refreshed.status, 200);

  // 30 days, or 2592000 s, counted from the refresh just made, as the clock has not moved since;
  // the token is refused at exactly its end.
  service->advance_clock(std::chrono::seconds(30 * 24 * 3600));
  expect_account_failure(
      http->post("/v1/auth/refresh", "{\"refresh_token\":\"" + refreshed.text("refresh_token") + "\"}"), 401,
      "unauthorized");
}

TEST_F(AccountApi, TwoStepVerificationIsSetUpAndThenAskedForAtSignIn) {
  const auto who = sign_in(*http, kAlice, kPassword);
  const Answer setup = http->post("/v1/me/2fa/setup", "", who.access_token);
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = setup.text("secret");
  // The "@" of the address is percent-encoded in the label, while the colon after the issuer
  // stays. Digits and period are those that `totp` uses.
  EXPECT_EQ(setup.text("otpauth_url"), "otpauth://totp/Tarnwick:alice%40example.test?secret=" + secret +
                                           "&issuer=Tarnwick&algorithm=SHA1&digits=6&period=30");
  expect_account_failure(http->post("/v1/me/2fa/enable", R"({"code":"000000"})", who.access_token), 401,
                         "invalid_code");
  // The code is made for the service's clock, which the fixture holds, so it cannot go stale
  // between here and the check.
  EXPECT_EQ(
      http->post("/v1/me/2fa/enable", "{\"code\":\"" + totp(secret, service->unix_now()) + "\"}", who.access_token)
          .status,
      204);
  EXPECT_EQ(*http->get("/v1/me", who.access_token).json().find("two_factor")->as_bool(), true);

  // The password alone now gives a challenge, not tokens.
  const Answer first = http->post("/v1/auth/login", login_body(kAlice, kPassword));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(*first.json().find("two_factor_required")->as_bool(), true);
  EXPECT_EQ(first.json().find("access_token"), nullptr);
  const std::string challenge = first.text("challenge");
  auto second_step = [&](const std::string& c, const std::string& code) {
    return http->post("/v1/auth/login/2fa", "{\"challenge\":\"" + c + "\",\"code\":\"" + code + "\"}");
  };
  // A code of five digits is refused as a wrong code, not as a malformed request. Failed tries
  // leave the challenge usable: this one and the next are two of the five it allows, and the third
  // succeeds.
  expect_account_failure(second_step(challenge, "12345"), 401, "invalid_code");
  // The code that enabled it was taken once already: the next time step's code is needed.
  expect_account_failure(second_step(challenge, totp(secret, service->unix_now())), 401, "invalid_code");
  service->advance_clock(std::chrono::seconds(30));
  const std::string code = totp(secret, service->unix_now());
  const Answer tokens = second_step(challenge, code);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(http->get("/v1/me", tokens.text("access_token")).status, 200);
  // A challenge serves one sign-in, and a code one use.
  expect_account_failure(second_step(challenge, code), 401, "invalid_code");
  // With a fresh challenge the refusal can come only from the code, which was already spent on the
  // sign-in above.
  const std::string again = http->post("/v1/auth/login", login_body(kAlice, kPassword)).text("challenge");
  expect_account_failure(second_step(again, code), 401, "invalid_code");

  // Turning it off needs the password and a fresh code.
  service->advance_clock(std::chrono::seconds(30));
  // Sent first with a wrong password and again in the last call, which succeeds, so the refused
  // attempt must not use the code up.
  const std::string off_code = totp(secret, service->unix_now());
  expect_account_failure(
      http->post("/v1/me/2fa/disable", "{\"password\":\"wrong\",\"code\":\"" + off_code + "\"}", who.access_token), 401,
      "invalid_credentials");
  expect_account_failure(
      http->post("/v1/me/2fa/disable", "{\"password\":\"" + std::string(kPassword) + "\",\"code\":\"000000\"}",
                 who.access_token),
      401, "invalid_code");
  EXPECT_EQ(
      http->post("/v1/me/2fa/disable",
                 "{\"password\":\"" + std::string(kPassword) + "\",\"code\":\"" + off_code + "\"}", who.access_token)
          .status,
      204);
  EXPECT_EQ(http->post("/v1/auth/login", login_body(kAlice, kPassword)).json().find("two_factor_required"), nullptr);
}

TEST_F(AccountApi, AChallengeAllowsFiveTriesAndLivesFiveMinutes) {
  // Accounts are handed over at start, so the service from SetUp is dropped and another is started
  // with a secret already set for the first account; no setup or enable call is needed.
  service.reset();
  auto config = two_accounts();
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  config.accounts[0].totp_secret = secret;
  start(config);
  auto challenge = [&] { return http->post("/v1/auth/login", login_body(kAlice, kPassword)).text("challenge"); };
  auto second_step = [&](const std::string& c, const std::string& code) {
    return http->post("/v1/auth/login/2fa", "{\"challenge\":\"" + c + "\",\"code\":\"" + code + "\"}");
  };

  const std::string tried = challenge();
  // Five wrong codes use the challenge up. The sixth try has the right code and gets the same
  // "invalid_code", so the answer does not tell a spent challenge from a wrong code.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(second_step(tried, "000000").status, 401);
  expect_account_failure(second_step(tried, totp(secret, service->unix_now())), 401, "invalid_code");

  const std::string late = challenge();
  // 300 s is the challenge's whole life; after it the right code no longer helps.
  service->advance_clock(std::chrono::seconds(300));
  expect_account_failure(second_step(late, totp(secret, service->unix_now())), 401, "invalid_code");

  // The same account and secret work with a new challenge, which shows that the refusals above
  // came from the challenges.
  EXPECT_EQ(second_step(challenge(), totp(secret, service->unix_now())).status, 200);
}

TEST_F(AccountApi, ProfileAndPasswordChanges) {
  const auto who = sign_in(*http, kAlice, kPassword);
  // Surrounding spaces are taken off, so "  Alice B.  " becomes "Alice B."; the name of three
  // spaces below is left empty and refused.
  const Answer renamed = http->call("PATCH", "/v1/me", R"({"display_name":"  Alice B.  "})", who.access_token);
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.text("display_name"), "Alice B.");
  expect_account_failure(http->call("PATCH", "/v1/me", R"({"display_name":"   "})", who.access_token), 400,
                         "bad_request");

  auto change = [&](std::string_view current, std::string_view next) {
    return http->post(
        "/v1/me/password",
        "{\"current_password\":\"" + std::string(current) + "\",\"new_password\":\"" + std::string(next) + "\"}",
        who.access_token);
  };
  expect_account_failure(change("wrong", "a much longer one"), 401, "invalid_credentials");
  // Ten characters is the least: "ninechars" has nine and is refused, while "tenchars!!" has ten
  // and is taken.
  expect_account_failure(change(kPassword, "ninechars"), 400, "bad_request");
  EXPECT_EQ(change(kPassword, "tenchars!!").status, 204);
  EXPECT_EQ(http->post("/v1/auth/login", login_body(kAlice, kPassword)).status, 401);
  EXPECT_EQ(http->post("/v1/auth/login", login_body(kAlice, "tenchars!!")).status, 200);
}

TEST_F(AccountApi, DevicesAreListedNewestFirstRenamedAndRemoved) {
  const auto who = sign_in(*http, kAlice, kPassword);
  const Device older = enrol_and_connect(*http, who, "older");
  Device newer = enrol_and_connect(*http, who, "newer");
  newer.ws.reset();
  // The service notices the closed socket in its own time, so its state is polled, not read once.
  ASSERT_TRUE(eventually([&] { return !service->device(newer.id)->online; }));
  // Enrolment sent version 0.9.0, so the 0.9.2 seen below can come only from this call, which also
  // sets "last_seen".
  ASSERT_EQ(http->post("/v1/devices/" + older.id + "/heartbeat", R"({"version":"0.9.2"})", who.access_token).status,
            204);

  const Answer list = http->get("/v1/devices", who.access_token);
  ASSERT_EQ(list.status, 200);
  const auto listed = list.json();
  const auto& devices = *listed.find("devices")->as_array();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(*devices[0].find("id")->as_string(), newer.id);
  EXPECT_EQ(*devices[0].find("online")->as_bool(), false);
  // Having been connected does not count: without a heartbeat the time stays null.
  EXPECT_TRUE(devices[0].find("last_seen")->is_null());
  EXPECT_TRUE(devices[0].find("mac")->is_null());
  EXPECT_EQ(*devices[1].find("id")->as_string(), older.id);
  EXPECT_EQ(*devices[1].find("online")->as_bool(), true);
  EXPECT_EQ(*devices[1].find("version")->as_string(), "0.9.2");
  EXPECT_NEAR(static_cast<double>(*devices[1].find("last_seen")->as_u64()), static_cast<double>(service->unix_now()),
              2);

  const Answer renamed = http->call("PATCH", "/v1/devices/" + older.id, R"({"name":"desk"})", who.access_token);
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.text("name"), "desk");
  EXPECT_EQ(renamed.text("public_id"), older.public_id);

  // Removing a device ends its signaling and frees its ID.
  EXPECT_EQ(http->call("DELETE", "/v1/devices/" + older.id, {}, who.access_token).status, 204);
  EXPECT_TRUE(older.ws->closed_within());
  expect_account_failure(http->call("DELETE", "/v1/devices/" + older.id, {}, who.access_token), 404, "not_found");
  EXPECT_EQ(http->get("/v1/devices", who.access_token).json().find("devices")->as_array()->size(), 1u);
  const auto bob = sign_in(*http, kBob, kPassword);
  // Another user's device gets the same 404 as one that does not exist.
  expect_account_failure(http->call("DELETE", "/v1/devices/" + newer.id, {}, bob.access_token), 404, "not_found");
}

TEST_F(AccountApi, AddressBookAndReports) {
  const auto who = sign_in(*http, kAlice, kPassword);
  const auto bob = sign_in(*http, kBob, kPassword);
  const Device bobs = enrol_and_connect(*http, bob, "bob's pc");

  // The engine's "remember" and the front end's own entry land in the same list.
  const Answer remembered = http->post(
      "/v1/address-book", "{\"public_id\":\"" + bobs.public_id + "\",\"preset\":{\"input\":true,\"files\":false}}",
      who.access_token);
  ASSERT_EQ(remembered.status, 200) << remembered.body;
  EXPECT_EQ(remembered.text("name"), "bob's pc");
  // An entry may name an ID without a device having been enrolled for it here; a preset that was
  // not given reads as null.
  const Answer named = http->post("/v1/address-book", R"({"public_id":"123456789","name":"Mum"})", who.access_token);
  EXPECT_EQ(named.status, 200);
  EXPECT_TRUE(named.json().find("preset")->is_null());
  const Answer renamed =
      http->post("/v1/address-book", "{\"public_id\":\"" + bobs.public_id + "\",\"name\":\"Bob\"}", who.access_token);
  // Posting a known ID again changes that entry: the name is new, and the preset, left out of the
  // request, stays. The list below therefore has two entries after three posts.
  EXPECT_EQ(renamed.text("name"), "Bob");
  EXPECT_EQ(*renamed.json().find("preset")->find("input")->as_bool(), true);  // kept
  const Answer book = http->get("/v1/address-book", who.access_token);
  EXPECT_EQ(book.json().find("contacts")->as_array()->size(), 2u);
  // Shared with the engine: both failure forms.
  const Answer bad = http->post("/v1/address-book", R"({"public_id":"12345"})", who.access_token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.text("code"), "bad_request");
  EXPECT_EQ(bad.error_text("code"), "bad_request");
  EXPECT_EQ(http->call("DELETE", "/v1/address-book/123456789", {}, who.access_token).status, 204);
  expect_account_failure(http->call("DELETE", "/v1/address-book/123456789", {}, who.access_token), 404, "not_found");
  // The list belongs to the user: Bob's is empty although his device is in Alice's.
  EXPECT_EQ(http->get("/v1/address-book", bob.access_token).body, R"({"contacts":[]})");

  expect_account_failure(
      http->post("/v1/reports", R"({"public_id":"123456789","reason":"rude","details":""})", who.access_token), 400,
      "bad_request");
  const Answer report = http->post(
      "/v1/reports", R"({"public_id":"123456789","reason":"scam","details":"asked for money"})", who.access_token);
  ASSERT_EQ(report.status, 200);
  EXPECT_EQ(report.text("reason"), "scam");
  const Answer reports = http->get("/v1/reports", who.access_token);
  ASSERT_EQ(reports.json().find("reports")->as_array()->size(), 1u);
  // Bodies are compared as text, so the list must write a report exactly as the call that made it
  // did, down to the order of fields.
  EXPECT_EQ(reports.body, "{\"reports\":[" + report.body + "]}");
}

// Replaces the base SetUp with a service that has a release key and one offer, for version 1.2.0.
class UpdateOffers : public ServiceTest {
protected:
  void SetUp() override {
    auto config = two_accounts();
    config.release_key = release;
    config.release_label = "tarnwick-release-v1";
    config.offer =
        UpdateOfferSpec{"1.2.0", "https://downloads.example.test/tarnwick-1.2.0.deb", std::string(64, 'a'), 123456};
    start(config);
  }
  // Made with the fixture object, before SetUp runs, so the service is given the same key whose
  // public half the test checks with.
  crypto::SigningKey release = *crypto::SigningKey::generate();
};

TEST_F(UpdateOffers, AnOfferIsSignedForOlderVersionsOnLinuxOnly) {
  const auto who = sign_in(*http, kAlice, kPassword);
  const Answer offer = http->get("/v1/updates/latest?platform=linux&channel=stable&version=1.1.9", who.access_token);
  ASSERT_EQ(offer.status, 200) << offer.body;
  EXPECT_EQ(offer.text("version"), "1.2.0");
  EXPECT_EQ(*offer.json().find("size_bytes")->as_u64(), 123456u);
  const auto sig = common::base64url_decode(offer.text("signature"));
  // The size is checked before the copy, because the signature array has a fixed length that
  // longer data would overrun.
  ASSERT_TRUE(sig && sig->size() == 64);
  crypto::Ed25519Signature signature{};
  std::copy(sig->begin(), sig->end(), signature.begin());
  // The signed text is the label, platform, version, the 64-character string and the size, joined
  // by colons. The download address and the channel are not in it, so the signature does not vouch
  // for them.
  const std::string signed_text = "tarnwick-release-v1:linux:1.2.0:" + std::string(64, 'a') + ":123456";
  EXPECT_TRUE(crypto::verify_signature(release.public_key(), common::as_bytes(signed_text), signature));

  struct Case {
    const char* query;
    long status;
  };
  // The offered version itself gets nothing, and neither does 1.10.0: parts are compared as
  // numbers, 10 above 2, while as text it would sort below 1.2.0. "1.2" lacks its third part and
  // is malformed. Windows gets nothing although 0.9.0 is older, and the beta channel gets an offer
  // as stable does.
  const Case cases[] = {
      {"platform=linux&channel=stable&version=1.2.0", 204},   {"platform=linux&channel=stable&version=1.10.0", 204},
      {"platform=windows&channel=stable&version=0.9.0", 204}, {"platform=linux&channel=stable&version=1.2", 400},
      {"platform=linux&channel=beta&version=0.9.0", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(http->get(std::string("/v1/updates/latest?") + c.query, who.access_token).status, c.status);
  }
  expect_account_failure(http->get("/v1/updates/latest?platform=linux&version=0.9.0"), 401, "unauthorized");
}

TEST(AccountsFile, IsCheckedAsTheServiceChecksAccountsAtStart) {
  // The pieces join into one JSON text. The second account's password of one character is
  // accepted: the ten-character minimum of a password change does not apply to the file.
  const auto read = read_accounts_file(
      R"({"accounts":[{"email":"carol@example.test","password":"carol's long password","display_name":"Carol",)"
      R"("totp_secret":"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"},{"email":"dave@example.test","password":"x",)"
      R"("email_verified":false}]})");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].totp_secret, "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
  EXPECT_FALSE((*read)[1].email_verified);

  // Accounts are counted from 1 in the messages. The first text gives one address in two spellings
  // that differ only in case, which counts as twice. "$2y$" marks a bcrypt hash, not Argon2id.
  // "MZXW6" has 5 characters of 5 bits each; 25 bits make 3 whole bytes, under the 10 required.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"accounts":[{"email":"a@example.test","password":"x"},{"email":"A@EXAMPLE.test","password":"y"}]})",
       "account 2: the email address is given twice"},
      {R"({"accounts":[{"email":"no-at-sign","password":"x"}]})", "account 1: the email address has no \"@\""},
      {R"({"accounts":[{"email":"a@example.test"}]})", "account 1: no password"},
      {R"({"accounts":[{"email":"a@example.test","password_hash":"$2y$10$abc"}]})",
       "account 1: the password hash is not an Argon2id hash"},
      {R"({"accounts":[{"email":"a@example.test","password":"x","totp_secret":"MZXW6"}]})",
       "account 1: the two-step secret is not base32 of at least 10 bytes"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    const auto result = read_accounts_file(r.text);
    // Stops the test if the text was accepted, since there would be no error to read.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), r.error);
  }
  EXPECT_FALSE(read_accounts_file(R"({"accounts":[{"email":1}]})"));
  EXPECT_FALSE(read_accounts_file("not json"));
}

}  // namespace
}  // namespace tw::control_plane::testing
