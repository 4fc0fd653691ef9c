// What the service holds stays bounded however it is used: expired tokens, challenges and
// sign-in failures are forgotten, so are sessions long finished or open past any session's
// length; a user holds a bounded number of tokens and a device of open sessions; a device that
// does not read its signaling loses its connection instead of having the service queue for it.
#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace tw::control_plane::testing {
namespace {

std::string login_body(std::string_view email, std::string_view password) {
  return "{\"email\":\"" + std::string(email) + "\",\"password\":\"" + std::string(password) + "\"}";
}

/// The service's clock moves only when a test moves it.
class Bounds : public ServiceTest {
protected:
  void SetUp() override {
    auto config = two_accounts();
    config.session_requests_per_minute = 0;      // only the bounds under test apply
    config.request_ttl = std::chrono::hours(1);  // requests stay open however slow the machine
    start(config);
    service->hold_clock();
  }

  /// Any call: the service looks at what has expired when it is called.
  void call() { EXPECT_EQ(http->get("/v1/keys").status, 200); }

  std::string open_session(const Device& viewer, const Device& host, const std::string& token) {
    const Answer a = http->post(
        "/v1/sessions", "{\"device_id\":\"" + viewer.id + "\",\"target\":\"" + host.public_id + "\",\"mode\":\"full\"}",
        token);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.text("session_id");
  }
};

TEST_F(Bounds, ExpiredTokensAndSignInFailuresAreForgotten) {
  for (int i = 0; i < 3; ++i) sign_in(*http, kAlice, kPassword);
  for (const char* nobody : {"a@example.test", "b@example.test"}) {
    EXPECT_EQ(http->post("/v1/auth/login", login_body(nobody, "wrong")).status, 401);
  }
  EXPECT_EQ(service->held().access_tokens, 3u);
  EXPECT_EQ(service->held().refresh_tokens, 3u);
  EXPECT_EQ(service->held().sign_in_failures, 2u);

  service->advance_clock(std::chrono::seconds(901));  // past the access tokens and the failures
  call();
  EXPECT_EQ(service->held().access_tokens, 0u);
  EXPECT_EQ(service->held().refresh_tokens, 3u);
  EXPECT_EQ(service->held().sign_in_failures, 0u);

  service->advance_clock(std::chrono::hours(30 * 24));  // past the refresh tokens
  call();
  EXPECT_EQ(service->held().refresh_tokens, 0u);
}

TEST_F(Bounds, AUserHoldsAHundredSignInsAndTheOldestGoFirst) {
  const auto bob = sign_in(*http, kBob, kPassword);
  const auto first = sign_in(*http, kAlice, kPassword);
  SignedIn last;
  for (int i = 0; i < 100; ++i) last = sign_in(*http, kAlice, kPassword);
  EXPECT_EQ(service->held().access_tokens, 101u);  // alice's hundred and bob's one
  EXPECT_EQ(service->held().refresh_tokens, 101u);

  EXPECT_EQ(http->get("/v1/me", first.access_token).status, 401);
  EXPECT_EQ(http->post("/v1/auth/refresh", "{\"refresh_token\":\"" + first.refresh_token + "\"}").status, 401);
  EXPECT_EQ(http->get("/v1/me", last.access_token).status, 200);
  EXPECT_EQ(http->get("/v1/me", bob.access_token).status, 200);
  EXPECT_EQ(http->post("/v1/auth/refresh", "{\"refresh_token\":\"" + last.refresh_token + "\"}").status, 200);
}

TEST_F(Bounds, FinishedSessionsAreForgottenAfterTenMinutesAndOpenOnesAfterADay) {
  const auto alice = sign_in(*http, kAlice, kPassword);
  const auto bob = sign_in(*http, kBob, kPassword);
  const Device viewer = enrol_and_connect(*http, alice);
  const Device host = enrol_and_connect(*http, bob);
  const std::string ended = open_session(viewer, host, alice.access_token);
  EXPECT_EQ(http->call("DELETE", "/v1/sessions/" + ended + "?device_id=" + viewer.id, {}, alice.access_token).status,
            204);
  const std::string open = open_session(viewer, host, alice.access_token);

  service->advance_clock(std::chrono::seconds(599));
  call();
  EXPECT_TRUE(service->session(ended)) << "kept for a late call about it";
  service->advance_clock(std::chrono::seconds(61));
  call();
  EXPECT_FALSE(service->session(ended));
  EXPECT_TRUE(service->session(open));

  service->advance_clock(std::chrono::hours(24));
  call();
  EXPECT_FALSE(service->session(open));
  EXPECT_EQ(service->held().sessions, 0u);
}

TEST_F(Bounds, ADeviceHasAtMostSixtyFourSessionsOpen) {
  const auto alice = sign_in(*http, kAlice, kPassword);
  const auto bob = sign_in(*http, kBob, kPassword);
  const Device viewer = enrol_and_connect(*http, alice);
  const Device host = enrol_and_connect(*http, bob);
  std::string first;
  for (int i = 0; i < 64; ++i) {
    const std::string sid = open_session(viewer, host, alice.access_token);
    if (i == 0) first = sid;
  }
  const std::string body =
      "{\"device_id\":\"" + viewer.id + "\",\"target\":\"" + host.public_id + "\",\"mode\":\"full\"}";
  const Answer refused = http->post("/v1/sessions", body, alice.access_token);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.text("code"), "rate_limited");
  // Ending one makes room for another.
  EXPECT_EQ(http->call("DELETE", "/v1/sessions/" + first + "?device_id=" + viewer.id, {}, alice.access_token).status,
            204);
  EXPECT_EQ(http->post("/v1/sessions", body, alice.access_token).status, 200);
}

TEST_F(Bounds, ADeviceThatDoesNotReadLosesItsConnectionInsteadOfFillingTheService) {
  const auto alice = sign_in(*http, kAlice, kPassword);
  const auto bob = sign_in(*http, kBob, kPassword);
  const Device viewer = enrol_and_connect(*http, alice);
  Device host = enrol_and_connect(*http, bob);
  // The host's connection from now on reads nothing.
  host.ws = WsClient::connect(http->base_url(), http->ca_pem(), host.id, bob.access_token, nullptr, /*reads=*/false);
  ASSERT_TRUE(host.ws);
  const std::string sid = open_session(viewer, host, alice.access_token);

  // Twenty mebibytes of candidates for it: more than the kernel's buffers and the service's
  // bound together.
  const std::string candidates = "{\"candidates\":[\"" + std::string(64 << 10, 'c') + "\"]}";
  for (int i = 0; i < 320; ++i) viewer.ws->send(viewer.envelope("peer.candidates", sid, host.id, candidates));
  EXPECT_TRUE(eventually([&] { return !service->device(host.id)->online; }, 60s));
  EXPECT_TRUE(service->device(viewer.id)->online);
}

}  // namespace
}  // namespace tw::control_plane::testing
