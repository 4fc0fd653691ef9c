// The service as an HTTP server, against libcurl and raw sockets: requests its parser refuses
// get a status and a failure body before the connection closes, a client that expects "100
// Continue" gets it, and a body that does not fit a call is answered with a sentence a page may
// show, not the JSON reader's own text.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service_fixture.hpp"

namespace tw::control_plane::testing {
namespace {

/// The largest body the service reads, as its API notes say.
constexpr std::size_t kBodyLimit = 1 << 20;

/// A client that speaks bytes: it writes what a test gives and reads what comes back.
class RawClient {
public:
  explicit RawClient(const std::string& base_url) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1))));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }

  /// Writes everything unless the connection fails; says whether it wrote everything.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  /// A small send buffer: what the service does not read holds the writer up.
  void small_send_buffer() {
    const int size = 16 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  /// Waits until something can be read.
  bool readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 30'000) == 1;
  }
  /// Everything up to and including the first blank line: one answer's status line and header.
  std::string read_header() {
    std::string out;
    char c = 0;
    while (!out.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) out += c;
    return out;
  }
  /// Everything until the service closes the connection.
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

private:
  int fd_;
};

/// The status of an answer read as bytes, and its body.
struct RawAnswer {
  long status = 0;
  std::string body;
  std::string header;
};

RawAnswer parse_answer(const std::string& bytes) {
  RawAnswer a;
  const auto blank = bytes.find("\r\n\r\n");
  if (!bytes.starts_with("HTTP/1.1 ") || blank == std::string::npos) return a;
  a.status = std::stol(bytes.substr(9, 3));
  a.header = bytes.substr(0, blank);
  a.body = bytes.substr(blank + 4);
  return a;
}

/// Both failure forms, the engine's and the account API's, with the same code and a sentence.
void expect_refusal(long status, const std::string& body, long wanted, std::string_view code) {
  EXPECT_EQ(status, wanted) << body;
  Answer a;
  a.body = body;
  EXPECT_EQ(a.text("code"), code) << body;
  EXPECT_EQ(a.error_text("code"), code) << body;
  EXPECT_TRUE(a.error_text("message").ends_with(".")) << body;
}

using Http = ServiceTest;

TEST_F(Http, RequestsTheParserRefusesAreAnsweredBeforeTheConnectionCloses) {
  const std::string over_limit(kBodyLimit + 1, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::string body;
    long status;
    const char* code;
  };
  const Case cases[] = {
      {"a body over the limit, sent at once", {"Expect:"}, over_limit, 413, "too_large"},
      {"a body over the limit, announced first", {"Expect: 100-continue"}, over_limit, 413, "too_large"},
      {"a body over the limit in chunks", {"Expect:", "Transfer-Encoding: chunked"}, over_limit, 413, "too_large"},
      {"a 20 KB header", {"X-Padding: " + std::string(20'000, 'p')}, "{}", 431, "header_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = http->call("POST", "/v1/auth/login", c.body, {}, c.headers);
    EXPECT_TRUE(a.error.empty()) << a.error;
    expect_refusal(a.status, a.body, c.status, c.code);
    EXPECT_NE(a.headers.find("Connection: close"), std::string::npos) << a.headers;
  }

  const struct {
    const char* what;
    std::string bytes;
  } malformed[] = {
      {"a garbage request line", "GARBAGE\x01 / NOPE\r\n\r\n"},
      {"two different lengths",
       "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Content-Length: 6\r\n\r\nhello!"},
      {"a broken chunk", "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"a target that is not a path", "GET v1/keys HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a broken escape in the target", "GET /v1/%zz HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.what);
    RawClient raw(service->base_url());
    raw.write(m.bytes);
    const RawAnswer a = parse_answer(raw.read_to_end());
    expect_refusal(a.status, a.body, 400, "bad_request");
  }

  // The service still serves.
  EXPECT_EQ(http->get("/v1/keys").status, 200);
}

TEST_F(Http, AClientStillSendingWhenRefusedMayFinishAndReadTheAnswer) {
  // Refused on its announced length at once, while the client goes on sending its body as
  // clients do: the service reads on after answering, so the client's writes neither fail nor
  // reset the connection under the answer.
  RawClient raw(service->base_url());
  raw.small_send_buffer();
  ASSERT_TRUE(raw.write("POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * kBodyLimit) +
                        "\r\n\r\n" + std::string(64 << 10, 'x')));
  ASSERT_TRUE(raw.readable());
  EXPECT_TRUE(raw.write(std::string(kBodyLimit, 'x')));
  const RawAnswer a = parse_answer(raw.read_to_end());
  expect_refusal(a.status, a.body, 413, "too_large");
}

TEST_F(Http, AClientThatExpectsContinueGetsItBeforeItSendsTheBody) {
  RawClient raw(service->base_url());
  const std::string body = R"({"email":")" + std::string(kAlice) + R"(","password":")" + kPassword + "\"}";
  raw.write(
      "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_TRUE(raw.read_header().starts_with("HTTP/1.1 100 Continue\r\n"));
  raw.write(body);
  const std::string header = raw.read_header();
  EXPECT_TRUE(header.starts_with("HTTP/1.1 200 OK\r\n")) << header;

  // A client that announces a body over the limit is refused at once and sends nothing more.
  RawClient big(service->base_url());
  big.write("POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
            std::to_string(kBodyLimit + 1) + "\r\n\r\n");
  const RawAnswer refused = parse_answer(big.read_to_end());
  expect_refusal(refused.status, refused.body, 413, "too_large");
}

TEST_F(Http, ABodyThatDoesNotFitTheCallIsAnsweredWithASentence) {
  const auto alice = sign_in(*http, kAlice, kPassword);
  const struct {
    std::string body;
    const char* message;
  } cases[] = {
      {"[]", "The request body is not a JSON object."},
      {"{\"display_name\":", "The request body is not a JSON object."},
      {"\"Alice\"", "The request body is not a JSON object."},
      {"{}", "The request lacks \"display_name\"."},
      {"{\"name\":\"Alice\"}", "The request lacks \"display_name\"."},
      {"{\"display_name\":1}", "The request's \"display_name\" has a value of the wrong kind."},
      {"{\"display_name\":[\"Alice\"]}", "The request's \"display_name\" has a value of the wrong kind."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = http->call("PATCH", "/v1/me", c.body, alice.access_token);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error_text("message"), c.message);
  }
  // An engine call words it the same in its own form; a secret's value is never quoted.
  const Answer login = http->post("/v1/auth/login", R"({"email":"alice@example.test","password":12345})");
  EXPECT_EQ(login.error_text("message"), "The request's \"password\" has a value of the wrong kind.");
  const Answer enrol = http->post("/v1/devices", R"({"name":"pc"})", alice.access_token);
  EXPECT_EQ(enrol.text("message"), "The request lacks \"os\".");
}

TEST_F(Http, RefusalsReachClientsOverTlsToo) {
  service.reset();
  auto config = two_accounts();
  config.tls = true;
  start(config);
  const Answer a = http->call("POST", "/v1/auth/login", std::string(kBodyLimit + 1, 'x'), {}, {"Expect:"});
  EXPECT_TRUE(a.error.empty()) << a.error;
  expect_refusal(a.status, a.body, 413, "too_large");
}

}  // namespace
}  // namespace tw::control_plane::testing
