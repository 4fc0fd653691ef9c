// The service over https and wss with a certificate from the test authority it made at start:
// clients that trust that authority get through, others do not.
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw/engine/session_ready.hpp"

namespace tw::control_plane::testing {
namespace {

class Tls : public ServiceTest {
protected:
  void SetUp() override {
    auto config = two_accounts();
    config.tls = true;
    start(config);
  }
};

TEST_F(Tls, HttpsAndWssCarryABrokeredSessionForClientsThatTrustTheAuthority) {
  ASSERT_TRUE(service->base_url().starts_with("https://127.0.0.1:"));
  ASSERT_FALSE(service->ca_pem().empty());

  // Without the authority (the system's roots only) the certificate is refused.
  const Answer untrusted = HttpClient(service->base_url()).get("/v1/keys");
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_FALSE(untrusted.error.empty());
  unsigned status = 0;
  EXPECT_FALSE(WsClient::connect(service->base_url(), "", "any", "any", &status));
  EXPECT_EQ(status, 0u);  // refused before any HTTP was spoken

  const auto alice = sign_in(*http, kAlice, kPassword);
  const auto bob = sign_in(*http, kBob, kPassword);
  const Device viewer = enrol_and_connect(*http, alice);
  const Device host = enrol_and_connect(*http, bob);
  const Answer opened = http->post(
      "/v1/sessions", "{\"device_id\":\"" + viewer.id + "\",\"target\":\"" + host.public_id + "\",\"mode\":\"view\"}",
      alice.access_token);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const auto request = next_of_type(*host.ws, "srv.session_request");
  ASSERT_TRUE(request);
  host.ws->send(
      host.envelope("session.response", request->sid, "", R"({"accept":true,"permissions":{"screen":true}})"));
  const auto ready = next_of_type(*viewer.ws, "srv.session_ready");
  ASSERT_TRUE(ready);
  const auto keys = fetch_keys(*http);
  EXPECT_TRUE(proto::verify_envelope_any(*ready, proto::cp_key_list(keys), unix_time()));
  EXPECT_TRUE(proto::verify_session_ticket(keys, ready->decode_body<engine::SessionReady>()->ticket, unix_time()));
}

}  // namespace
}  // namespace tw::control_plane::testing
