/*
 * Tests the HTTP client end to end against a scripted loopback TLS server, along with two small
 * helpers for addresses and status phrases. A test sets `route` to choose the replies, sends
 * through a fixture helper that builds a new client and drives the shared `io` until the call is
 * done, then checks the result and what the server recorded. Streaming calls deliver into a
 * `Recorder`, while `RequestTest` covers calls that return the whole answer.
 */
#include "tw/http/client.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tw/common/testing/run_until_done.hpp"
#include "tw/http/testing/https_server.hpp"

namespace tw::http {
namespace {

using testing::HttpsServer;
using testing::Reply;

/// Keeps what a response delivered; can refuse at the head or after some bytes.
struct Recorder : BodyReader {
  std::vector<ResponseHead> heads;
  std::string body;
  std::size_t pieces = 0;
  // When set, `on_head` fails with this text, after it has stored the head.
  std::optional<std::string> refuse_head;
  // When set, `on_piece` fails once the body has at least this many bytes; the piece that crosses
  // the mark is still kept.
  std::optional<std::size_t> refuse_after;

  Result<void> on_head(const ResponseHead& head) override {
    heads.push_back(head);
    if (refuse_head) return fail(*refuse_head);
    return {};
  }
  Result<void> on_piece(std::span<const std::uint8_t> piece) override {
    ++pieces;
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (refuse_after && body.size() >= *refuse_after) return fail("enough");
    return {};
  }
};

class ClientTest : public ::testing::Test {
protected:
  // Any `roots` value other than "trusted" leaves out the server's test authority, so only the
  // client's own roots apply.
  GetResult get(const std::string& url, Recorder& reader, GetOptions options = {}, std::string roots = "trusted") {
    TlsSettings tls;
    if (roots == "trusted") tls.extra_roots_pem = server.ca_pem();
    auto client = Client::make(io.get_executor(), tls);
    EXPECT_TRUE(client.has_value());
    return io::testing::run_until_done(io, (*client)->get(url, std::move(options), reader));
  }

  boost::asio::io_context io;
  // Declared before `server`, so it is destroyed after it: the server's destructor joins the
  // threads that call `route`.
  std::function<Reply(const std::string&)> route = [](const std::string&) { return testing::ok("hello"); };
  // Looks up `route` at each request, so a test can replace it while the server keeps running.
  HttpsServer server{[this](const std::string& target) { return route(target); }};
};

TEST_F(ClientTest, DeliversTheHeadThenTheWholeBodyInOrder) {
  // 196,625 bytes, enough that the body is expected to arrive in several pieces.
  std::string big(3 * 65536 + 17, '\0');
  // The pattern repeats every 26 bytes and 65536 leaves a remainder of 16 by 26, so swapped or
  // lost 64 KiB blocks would not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "with a length" : "without a length");
    route = [&](const std::string&) { return testing::ok(big, announce); };
    Recorder r;
    ASSERT_TRUE(get(server.url("/file"), r).has_value());
    ASSERT_EQ(r.heads.size(), 1u);
    EXPECT_EQ(r.heads[0].status, 200);
    // Without an announced length the client must report none, not zero or the size it counted.
    EXPECT_EQ(r.heads[0].content_length, announce ? std::optional<std::uint64_t>(big.size()) : std::nullopt);
    EXPECT_EQ(r.body, big);
    EXPECT_GT(r.pieces, 1u);
  }
}

TEST_F(ClientTest, TrustsTheSystemRootsAndTheExtraRootsOnly) {
  Recorder r;
  const auto untrusted = get(server.url("/"), r, {}, "system only");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, GetError::Kind::transfer);
  EXPECT_NE(untrusted.error().error.text().find("certificate"), std::string::npos) << untrusted.error().error.text();
  // The handshake fails before a response exists, so the reader hears nothing.
  EXPECT_TRUE(r.heads.empty());

  // Unreadable root certificates fail when the client is made, before a connection is tried.
  auto bad = Client::make(io.get_executor(), TlsSettings{"not a certificate"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "bad root certificates");
}

TEST_F(ClientTest, FollowsRedirectsThroughThePolicyWithTheWholeChain) {
  route = [](const std::string& target) {
    if (target == "/a") return testing::redirect("/b?x=1", 301);
    // Resolving "c" against "/b?x=1" replaces the last path segment and drops the query, which
    // gives "/c".
    if (target == "/b?x=1") return testing::redirect("c", 307);  // relative to /b
    return testing::ok("end of " + target);
  };
  std::vector<std::vector<std::string>> seen;
  GetOptions options;
  // The policy gets the addresses visited so far and the next one; the test joins them into one
  // entry per redirect.
  options.redirect_policy = [&](std::span<const std::string> chain, std::string_view next) -> Result<void> {
    std::vector<std::string> entry(chain.begin(), chain.end());
    entry.emplace_back(next);
    seen.push_back(entry);
    return {};
  };
  Recorder r;
  ASSERT_TRUE(get(server.url("/a"), r, options).has_value());
  EXPECT_EQ(r.body, "end of /c");
  ASSERT_EQ(r.heads.size(), 1u) << "redirect responses never reach the reader";
  ASSERT_EQ(seen.size(), 2u);
  // At the second redirect the chain holds /a and /b?x=1, and /c is the proposed next address.
  EXPECT_EQ(seen[1], (std::vector<std::string>{server.url("/a"), server.url("/b?x=1"), server.url("/c")}));

  options.redirect_policy = [](std::span<const std::string>, std::string_view) -> Result<void> {
    return fail("no thanks");
  };
  Recorder refused;
  const auto out = get(server.url("/a"), refused, options);
  ASSERT_FALSE(out.has_value());
  // A refusal by the policy counts as a transfer failure, unlike one by the reader, but keeps the
  // policy's own text.
  EXPECT_EQ(out.error().kind, GetError::Kind::transfer);
  EXPECT_EQ(out.error().error.text(), "no thanks");

  Recorder plain;  // no policy: the redirect is the response
  ASSERT_TRUE(get(server.url("/a"), plain).has_value());
  ASSERT_EQ(plain.heads.size(), 1u);
  EXPECT_EQ(plain.heads[0].status, 301);
}

TEST_F(ClientTest, AReaderStopsTheTransferWithItsOwnError) {
  route = [](const std::string&) { return testing::ok(std::string(1 << 20, 'x')); };
  Recorder at_head;
  at_head.refuse_head = "not this one";
  auto out = get(server.url("/"), at_head);
  ASSERT_FALSE(out.has_value());
  // The separate kind lets a caller tell its own refusal from a network failure.
  EXPECT_EQ(out.error().kind, GetError::Kind::reader);
  EXPECT_EQ(out.error().error.text(), "not this one");
  EXPECT_TRUE(at_head.body.empty());

  Recorder midway;
  // The first non-empty piece already reaches this mark.
  midway.refuse_after = 1;
  out = get(server.url("/"), midway);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().error.text(), "enough");
  // Less than the full 1 MiB shows that the transfer ended early instead of being drained first.
  EXPECT_LT(midway.body.size(), std::size_t{1} << 20);
}

TEST_F(ClientTest, TransferFailuresCarryTheClientsDescription) {
  // A port nothing listens on: bind one, note it, close it.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  // Read while the acceptor is open, as a closed one has no local endpoint.
  const auto port = probe.local_endpoint().port();
  probe.close();
  Recorder r;
  auto out = get("https://127.0.0.1:" + std::to_string(port) + "/", r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, GetError::Kind::transfer);
  EXPECT_FALSE(out.error().error.text().empty());

  // A body cut short of its announced length.
  route = [](const std::string&) {
    Reply reply = testing::ok("short");
    // "short" has 5 bytes, so the connection ends 5 bytes before the announced length.
    reply.content_length = 10;
    return reply;
  };
  out = get(server.url("/"), r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, GetError::Kind::transfer);
}

// Adds the whole-answer call to the fixture, with the server's authority trusted in every request.
class RequestTest : public ClientTest {
protected:
  Result<Response> send(Request request) {
    auto client = Client::make(io.get_executor(), TlsSettings{server.ca_pem()});
    EXPECT_TRUE(client.has_value());
    return io::testing::run_until_done(io, (*client)->request(std::move(request)));
  }
};

TEST_F(RequestTest, SendsTheMethodHeadersAndBodyAndKeepsTheWholeAnswer) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  // Past 1 MiB libcurl would otherwise announce "Expect: 100-continue" and wait for an answer.
  const std::string big((3 << 20) / 2, 'b');
  route = [](const std::string& target) {
    Reply reply = testing::ok("answer to " + target);
    reply.status = 201;
    return reply;
  };
  // A missing body and an empty one are separate cases: the last POST must still announce a length
  // of 0.
  for (const Case& c : {Case{"GET", std::nullopt}, Case{"POST", std::string("{\"a\":1}")}, Case{"PATCH", big},
                        Case{"DELETE", std::nullopt}, Case{"POST", std::string()}}) {
    SCOPED_TRACE(c.method + (c.body ? " with a body of " + std::to_string(c.body->size()) : " without a body"));
    Request request;
    request.method = c.method;
    // The encoded slash must reach the server as "%2F", neither decoded nor encoded again; the
    // echoed target proves it.
    request.url = server.url("/v1/x?device_id=a%2Fb");
    // The tab inside the value is deliberate: it is a control character that header values may
    // contain.
    request.headers = {{"Authorization", "Bearer t0k\ten"}, {"Content-Type", "application/json"}};
    request.body = c.body;
    request.user_agent = "Tarnwick-test";
    auto answer = send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, "answer to /v1/x?device_id=a%2Fb");
    EXPECT_FALSE(answer->body_error.has_value());

    // The server records a request before it replies, so the last entry belongs to the answer just
    // received.
    const auto seen = server.received().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body.value_or(""));
    EXPECT_EQ(seen.header("Authorization"), "Bearer t0k\ten");
    EXPECT_EQ(seen.header("User-Agent"), "Tarnwick-test");
    EXPECT_FALSE(seen.header("Expect").has_value());
    if (c.body) {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body->size()));
    }
  }
}

TEST_F(RequestTest, AHeaderThatCouldSplitTheRequestIsRefusedBeforeSending) {
  // A line break, a NUL and a DEL. The explicit length 3 keeps the bytes after the NUL, where a
  // plain C string would end.
  for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("a\x7f")}) {
    Request request;
    request.url = server.url("/");
    request.headers = {{"Authorization", "Bearer " + value}};
    auto answer = send(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), "invalid header value");
  }
  Request bad_name;
  bad_name.url = server.url("/");
  bad_name.headers = {{"Bad Name", "x"}};
  EXPECT_EQ(send(bad_name).error().text(), "invalid header name");
  // Checked after all the refusals, so it shows that none of these requests reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestTest, TheTimeLimitFailsBeforeTheHeadAndCutsTheBodyAfterIt) {
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  // The route keeps its own share: the server's thread may still be leaving `wait()` when this
  // test's locals go.
  route = [held](const std::string& target) {
    // Blocks inside the handler, so not even the status line is sent before the time limit.
    if (target == "/slow-head") held.wait();
    Reply reply = testing::ok("0123456789");
    if (target == "/slow-body") {
      // Here the head and the first 4 bytes go out, and the limit strikes during the body.
      reply.hold = held;
      reply.hold_after = 4;
    }
    return reply;
  };
  Request request;
  // Long enough for a TLS handshake on a loaded machine under the sanitizers.
  request.total_timeout = std::chrono::milliseconds(5000);

  request.url = server.url("/slow-head");
  auto before_head = send(request);
  ASSERT_FALSE(before_head.has_value());
  EXPECT_NE(before_head.error().text().find("timed out"), std::string::npos) << before_head.error().text();

  request.url = server.url("/slow-body");
  auto in_body = send(request);
  // Lets both server threads finish, which the server's destructor waits for. If an assertion
  // returns earlier, destroying the unset promise also ends their wait.
  release.set_value();
  // Once the head has arrived, a timeout is no longer a failed request: the answer keeps its
  // status and the partial body, and `body_error` tells why it stopped.
  ASSERT_TRUE(in_body.has_value()) << in_body.error().text();
  EXPECT_EQ(in_body->status, 200);
  EXPECT_EQ(in_body->body, "0123");
  ASSERT_TRUE(in_body->body_error.has_value());
  EXPECT_NE(in_body->body_error->text().find("timed out"), std::string::npos) << in_body->body_error->text();
}

TEST_F(RequestTest, AnAnswerPastTheLimitFailsTheRequestAndKeepsNothing) {
  struct Case {
    const char* what;
    int status;
    std::size_t size;
    bool announce;
    bool fails;
  };
  // 262,144 bytes, the 256 KiB named in the expected error text.
  constexpr std::size_t kLimit = 256 << 10;
  // The limit is inclusive: 262,144 bytes pass and 262,145 fail. It holds for error statuses too,
  // and whether or not the length is announced.
  const Case cases[] = {
      {"a success exactly at the limit", 200, kLimit, false, false},
      {"a success one byte past it, unannounced", 200, kLimit + 1, false, true},
      {"a success many times past it, unannounced", 200, 16 * kLimit, false, true},
      {"an error body past it", 500, 4 * kLimit, false, true},
      {"a length announced past it", 200, 4 * kLimit, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    route = [&](const std::string&) {
      Reply reply = testing::ok(std::string(c.size, 'x'), c.announce);
      reply.status = c.status;
      return reply;
    };
    Request request;
    request.url = server.url("/v1/devices");
    request.body_limit = kLimit;
    auto answer = send(request);
    if (c.fails) {
      // The streamed message is evaluated only when the assertion fails, which is when `answer`
      // has a body to read.
      ASSERT_FALSE(answer.has_value()) << answer->body.size() << " bytes kept";
      EXPECT_EQ(answer.error().text(), "the answer is larger than 256 KiB");
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
      EXPECT_EQ(answer->body.size(), c.size);
      EXPECT_FALSE(answer->body_error.has_value());
    }
  }
  // The default is 4 MiB, so the cases above pass only because they set their own limit.
  EXPECT_EQ(Request{}.body_limit, std::size_t{4} << 20);
}

TEST_F(RequestTest, OnlyHttpAndHttpsAreSpokenAlsoWhenARedirectPointsElsewhere) {
  for (const std::string url :
       {"file:///etc/hostname", "ftp://127.0.0.1/", "dict://127.0.0.1/", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    Request request;
    request.url = url;
    auto answer = send(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().text().find("not supported"), std::string::npos) << answer.error().text();
  }
  route = [](const std::string&) { return testing::redirect("file:///etc/hostname", 302); };
  GetOptions options;
  // Accepts every redirect, so the refusal must come from the client's own limit on protocols.
  options.redirect_policy = [](std::span<const std::string>, std::string_view) -> Result<void> { return {}; };
  Recorder r;
  const auto out = get(server.url("/"), r, options);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, GetError::Kind::transfer);
  // The redirect's own head is not delivered, even though following it failed.
  EXPECT_TRUE(r.heads.empty());
}

TEST(WebAddress, OnlyHttpOrHttpsWithAHost) {
  // The scheme may be in upper case, and a bracketed IPv6 host with a port is accepted.
  for (const char* good :
       {"https://cp.example.test", "http://127.0.0.1:8080", "HTTPS://cp.example.test/api", "http://[::1]:80/"}) {
    EXPECT_TRUE(check_web_address(good).has_value()) << good;
  }
  // Covers an empty string, a missing scheme, other schemes, a missing host and a space in the
  // host; all give the same error text.
  for (const char* bad : {"", "cp.example.test", "file:///etc/passwd", "javascript:alert(1)", "ftp://cp.example.test",
                          "https://", "wss://cp.example.test", "data:text/plain,x", "https://cp example.test"}) {
    const auto checked = check_web_address(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error().text(), "not an http or https address with a host");
  }
}

TEST(ReasonPhrase, StandardPhrasesAndTheUnknown) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  // A code in a valid range but without a standard phrase gets the fixed placeholder, not an empty
  // string.
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace tw::http
