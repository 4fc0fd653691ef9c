// The control-plane client against the stand-in service on loopback (and a scripted HTTPS server
// where the raw request matters): answers, every failure form, the key list and the end of a
// session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <sstream>

#include "control_plane/cp_client.hpp"
#include "cp_fixture.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/testing/run_until_done.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/http/client.hpp"
#include "tw/http/testing/https_server.hpp"

namespace tw::engine {
namespace {

using control_plane::HttpFault;
using io::testing::run_until_done;

// Gives the text written by the stream operator of CpError, used to explain failed checks and,
// further down, to check that format itself.
std::string debug(const CpError& e) {
  std::ostringstream out;
  out << e;
  return out.str();
}

CpError http_error(std::uint16_t status, std::string code, std::string message) {
  return CpError{CpError::Http{status, std::move(code), std::move(message)}};
}

// Each helper makes a new client and runs a single coroutine to its end on the fixture's `io`, so
// the tests read like synchronous code.
class CpClientTest : public testing::CpServiceTest {
protected:
  CpClient client() {
    // The added slash makes every test here rely on the base being trimmed: the paths begin with a
    // slash themselves, and "//v1/relays" would not be the path the faults are set for.
    auto c = new_cp_client(service->base_url() + "/", io.get_executor());
    // EXPECT and not ASSERT, because ASSERT returns from the function without a value and this one
    // has to return a client.
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  CpResult<json::Value> call(std::string_view method, std::string path, std::optional<std::string_view> token = "t") {
    auto c = client();
    return run_until_done(io, c.call(method, std::move(path), token));
  }
  Result<proto::CpKeys> keys() {
    auto c = client();
    return run_until_done(io, fetch_cp_keys(c));
  }

  boost::asio::io_context io;
};

TEST_F(CpClientTest, EveryAnswerBecomesAValueOrTheFailureTheServiceGave) {
  struct Case {
    const char* what;
    HttpFault fault;
    CpResult<json::Value> expected;
  };
  // Without a body the service supplies its own wording for the status, which is what the 404, 409
  // and 429 cases read.
  auto fault = [](unsigned status, std::optional<std::string> body) {
    HttpFault f;
    f.method = "GET";
    f.path = "/v1/relays";
    f.status = status;
    f.body = std::move(body);
    return f;
  };
  // The status decides between success and failure. A 2xx answer whose body is not JSON still
  // succeeds, as an empty object. In an error answer the code and the message fall back
  // separately: a numeric code with the message "m" gives "error" with "m", while an array gives
  // both defaults.
  const Case cases[] = {
      {"204 with an empty body", fault(204, std::nullopt), json::Value::object()},
      {"200 with a body that is not JSON", fault(200, "<html>ok</html>"), json::Value::object()},
      {"500 with an HTML body", fault(500, "<html>oops</html>"),
       std::unexpected(http_error(500, "error", "request failed"))},
      {"401 with its own code and message", fault(401, R"({"code":"unauthorized","message":"Sign in again."})"),
       std::unexpected(http_error(401, "unauthorized", "Sign in again."))},
      {"a code that is a number", fault(400, R"({"code":7,"message":"m"})"),
       std::unexpected(http_error(400, "error", "m"))},
      {"an answer that is an array", fault(403, R"(["code","message"])"),
       std::unexpected(http_error(403, "error", "request failed"))},
      {"404 as the service words it", fault(404, std::nullopt),
       std::unexpected(http_error(404, "not_found", "That was not found."))},
      {"409 as the service words it", fault(409, std::nullopt),
       std::unexpected(http_error(409, "conflict", "That conflicts with the current state."))},
      {"429 as the service words it", fault(429, std::nullopt),
       std::unexpected(http_error(429, "rate_limited", "Too many attempts. Wait a minute and try again."))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each fault has to be used up by its own call: the next case sets another one for the same
    // path, and the last call of the test must reach the service's own check of the token.
    service->add_http_fault(c.fault);
    const auto got = call("GET", "/v1/relays");
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << debug(got.error());
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.expected.error()) << debug(got.error());
      // std::get throws if the failure is of the network kind, so this line also checks the kind.
      const auto& http = std::get<CpError::Http>(got.error().value);
      // The display text joins both parts: code "error" with message "m" reads "error: m".
      EXPECT_EQ(got.error().display(), http.code + ": " + http.message);
    }
  }
  // The real service's own failure for a token it does not know.
  const auto refused = call("GET", "/v1/relays", "not a token");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<CpError::Http>(refused.error().value).status, 401);
}

TEST_F(CpClientTest, NoUsableAnswerIsANetworkFailureWithoutTheAddress) {
  // Dropped without an answer.
  HttpFault drop;
  drop.path = "/v1/relays";
  drop.drop = true;
  service->add_http_fault(drop);
  const auto dropped = call("GET", "/v1/relays");
  ASSERT_FALSE(dropped.has_value());
  ASSERT_TRUE(std::holds_alternative<CpError::Network>(dropped.error().value)) << debug(dropped.error());
  // Only the prefix is fixed; what follows is the transport's own description.
  EXPECT_THAT(dropped.error().display(), ::testing::StartsWith("the service is unreachable: "));

  // Nothing listens: bind a port, note it, close it.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  // Port 0 lets the system pick a free port. It has to be read before the close, after which the
  // socket has no local endpoint.
  const std::string base = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  auto c = new_cp_client(base, io.get_executor());
  ASSERT_TRUE(c.has_value());
  const auto refused = run_until_done(io, c->call("GET", "/v1/keys", std::nullopt));
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<CpError::Network>(refused.error().value));
  // The transport may name the full address in its error text; the display must not pass it on.
  EXPECT_EQ(refused.error().display().find(base + "/v1/keys"), std::string::npos) << refused.error().display();

  // A token that cannot stand in a header is refused before anything is sent.
  const auto bad_token = call("GET", "/v1/relays", "t\r\nX-Evil: 1");
  // The line break in this token would end the Authorization line and start a header of its own.
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error(), (CpError{CpError::Network{"invalid header value"}}));
}

// cp_request gets the transport's result and the address as plain values, so these outcomes can be
// handed to it without a server or an event loop.
TEST(CpRequest, ReadsOutcomesTheServiceCannotBeMadeToProduce) {
  const std::string url = "https://cp.example.test/v1/keys";
  struct Case {
    const char* what;
    Result<http::Response> sent;
    CpResult<json::Value> expected;
  };
  const Case cases[] = {
      {"the limit passed while a 2xx body was read", http::Response{200, "{\"keys\":[", Error("Operation timed out")},
       json::Value::object()},
      {"the limit passed while an error body was read",
       http::Response{503, "{\"code\":\"busy\",\"message\":\"m\"}", Error("Operation timed out")},
       std::unexpected(http_error(503, "error", "request failed"))},
      {"a failure text that names the address", fail("Could not connect to " + url + ": refused"),
       std::unexpected(CpError{CpError::Network{"Could not connect to : refused"}})},
      {"a failure text whose parts join into the address once it is taken out",
       fail("https://cp.example.te" + url + "st/v1/keys " + url + "!"),
       std::unexpected(CpError{CpError::Network{" !"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cp_request(c.sent, url), c.expected);
  }
  // Quotes inside a message are escaped in this format, so the end of the field stays
  // recognisable.
  EXPECT_EQ(debug(http_error(500, "error", "request \"failed\"")),
            R"(Http { status: 500, code: "error", message: "request \"failed\"" })");
  EXPECT_EQ(debug(CpError{CpError::Network{"timed out"}}), R"(Network("timed out"))");
}

TEST(CpBase, TrailingSlashesGoAndNothingElse) {
  // All slashes at the end go, but a path before them stays and non-ASCII bytes pass unchanged.
  // "///" becomes empty, which makes it no valid service address in the test further down.
  const std::pair<std::string, std::string> cases[] = {
      {"https://cp.example.test/", "https://cp.example.test"},
      {"https://cp.example.test///", "https://cp.example.test"},
      {"///", ""},
      {"https://cp.example.test/api/", "https://cp.example.test/api"},
      {"https://cp.example.test/\xC3\xA9/", "https://cp.example.test/\xC3\xA9"},
      {"https://cp.example.test", "https://cp.example.test"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_cp_base(in), out) << in;
}

TEST_F(CpClientTest, TheKeyListIsReadWhollyOrRefused) {
  const auto real = keys();
  ASSERT_TRUE(real.has_value()) << real.error().text();
  EXPECT_EQ(real->size(), 2u);

  // Real keys are needed because an entry is accepted only if its bytes are a point on the curve.
  const auto a = crypto::SigningKey::generate()->public_key();
  const auto b = crypto::SigningKey::generate()->public_key();
  const std::string xa = common::base64url_encode(a);
  const std::string xb = common::base64url_encode(b);
  // Not a point on the curve: the y coordinate 2 has no x.
  std::array<std::uint8_t, 32> off_curve{2};
  struct Case {
    const char* what;
    std::string body;
    Result<proto::CpKeys> expected;
  };
  // An entry without "kid" is stored under the empty name, and of two entries with one name the
  // later wins. A single bad entry refuses the whole list: in the 31-byte case the first key is
  // good and still nothing is returned. The encoding has no padding, so 32 bytes are exactly 43
  // characters and a "=" after them is refused.
  const Case cases[] = {
      {"an empty list", R"({"keys":[]})", proto::CpKeys{}},
      {"an entry without kid", R"({"keys":[{"x":")" + xa + R"("}]})", proto::CpKeys{{"", a}}},
      {"the later of two entries with one kid",
       R"({"keys":[{"kid":"k","x":")" + xa + R"("},{"kid":"k","x":")" + xb + R"("}]})", proto::CpKeys{{"k", b}}},
      {"keys that are an object", R"({"keys":{"kid":"k"}})", fail("no keys in the response")},
      {"no keys member", R"({"kids":[]})", fail("no keys in the response")},
      {"an answer that is an array", R"([{"keys":[]}])", fail("no keys in the response")},
      {"31 bytes",
       R"({"keys":[{"kid":"k","x":")" + xa + R"("},{"kid":"j","x":")" +
           common::base64url_encode(std::span(a).first(31)) + R"("}]})",
       fail("malformed token")},
      {"base64 padding", R"({"keys":[{"kid":"k","x":")" + xa + R"(="}]})", fail("malformed token")},
      {"not a point", R"({"keys":[{"kid":"k","x":")" + common::base64url_encode(off_curve) + R"("}]})",
       fail("malformed token")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpFault fault;
    fault.method = "GET";
    fault.path = "/v1/keys";
    fault.status = 200;
    fault.body = c.body;
    service->add_http_fault(fault);
    // Results are compared whole, so a refused list must match in its error text too.
    EXPECT_EQ(keys(), c.expected);
  }

  // When the request itself fails, the key list's error is the display text of that failure: the
  // code "error", a colon and the service's message.
  HttpFault down;
  down.path = "/v1/keys";
  down.status = 503;
  service->add_http_fault(down);
  const auto failed = keys();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "error: The service failed. Try again later.");
}

TEST(CpClientAnswers, AnAnswerPastTheLimitIsNoAnswer) {
  // The service's enrolment answer, endless in effect: never held whole, whatever its status.
  for (const unsigned status : {200u, 503u}) {
    SCOPED_TRACE(status);
    boost::asio::io_context io;
    http::testing::HttpsServer server([status](const std::string&) {
      // The body is 1 MiB longer than the limit and consists of spaces. Being no JSON, it would
      // read as an empty object with status 200 if the size were not reported as a failure.
      auto reply = http::testing::ok(std::string(kCpAnswerLimit + (1 << 20), ' '), false);
      reply.status = static_cast<int>(status);
      return reply;
    });
    // The client is given the test server's CA certificate, without which the TLS handshake would
    // fail.
    auto c = new_cp_client(server.url(""), io.get_executor(), CpTls{server.ca_pem()});
    ASSERT_TRUE(c.has_value());
    const auto posted = run_until_done(io, c->call("POST", "/v1/devices", "tok", json::Value::object()));
    ASSERT_FALSE(posted.has_value()) << "the empty object stood in for the answer";
    // The failure is of the network kind for 503 as well: the size limit comes before any reading
    // of the status.
    EXPECT_EQ(posted.error(), (CpError{CpError::Network{"the answer is larger than 4 MiB"}}));
  }
}

// Only the creation of the client is checked. The event loop never runs here, so the host names
// need not exist.
TEST(CpClientAddress, OnlyHttpOrHttpsWithAHostIsAServiceAddress) {
  boost::asio::io_context io;
  for (const char* good : {"https://cp.example.test/", "http://127.0.0.1:8080"}) {
    EXPECT_TRUE(new_cp_client(good, io.get_executor()).has_value()) << good;
  }
  // The list covers an empty address, one that is empty once trimmed, a missing scheme, other
  // schemes and a scheme without a host; all of them share one error text.
  for (const char* bad : {"", "///", "cp.example.test", "file:///etc/passwd", "javascript:alert(1)",
                          "ws://cp.example.test", "https://"}) {
    const auto c = new_cp_client(bad, io.get_executor());
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error().text(), "bad service address: not an http or https address with a host");
  }
}

TEST(CpClientRequests, CarryTheAgentTheTokenAndEscapedIds) {
  boost::asio::io_context io;
  // Every request gets an empty 204, so the calls succeed and what counts is what the server
  // recorded.
  http::testing::HttpsServer server([](const std::string&) {
    http::testing::Reply reply;
    reply.status = 204;
    reply.content_length = 0;
    return reply;
  });
  auto c = new_cp_client(server.url("/"), io.get_executor(), CpTls{server.ca_pem()});
  ASSERT_TRUE(c.has_value());
  // Unescaped, the slash and the question mark in the session id would change the path and start
  // the query too early, and the "#" in the device id would cut the rest off as a fragment.
  const auto ended = run_until_done(io, end_session_on_server(*c, "tok", "s/1?x=2&y", "d#3 4"));
  ASSERT_TRUE(ended.has_value()) << ended.error().display();
  const auto posted = run_until_done(io, c->call("POST", "/v1/devices", "tok", json::Value::object({{"name", "pc"}})));
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(*posted, json::Value::object());
  const auto keys = run_until_done(io, c->call("GET", "/v1/keys", std::nullopt));
  ASSERT_TRUE(keys.has_value());

  const auto seen = server.received();
  // One request for each of the three calls, in the order they were made; the indexes below depend
  // on it.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "DELETE");
  // A space becomes "%20" and not "+", while "&" stays as it is, being allowed inside a path.
  EXPECT_EQ(seen[0].target, "/v1/sessions/s%2F1%3Fx%3D2%26y?device_id=d%233%204");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("User-Agent"), "Tarnwick-engine");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"name":"pc"})");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // Without a token the header is left out altogether instead of being sent with an empty value.
  EXPECT_EQ(seen[2].header("Authorization"), std::nullopt);
}

}  // namespace
}  // namespace tw::engine
