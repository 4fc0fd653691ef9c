// tw-cpd as a process on a free port: what it prints, the development account, the stand-in
// relay and coturn it starts, https with the authority it writes out, accounts from a file, the
// admin endpoint of the test hooks, and coturn ending with it however it ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "cpd_process.hpp"
#include "tw/control_plane/testing/clients.hpp"

namespace tw::e2e {
namespace {

using control_plane::testing::Answer;
using control_plane::testing::HttpClient;

/// Sends one datagram to 127.0.0.1:`port` and returns the answer, or nothing within a second.
std::vector<std::uint8_t> exchange_udp(std::uint16_t port, const std::vector<std::uint8_t>& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::vector<std::uint8_t> answer(1500);
  (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  const ssize_t n = ::poll(&p, 1, 1000) > 0 ? ::recv(fd, answer.data(), answer.size(), 0) : -1;
  ::close(fd);
  answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return answer;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-cpd-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CpdProcess, StartsTheRelayAndCoturnItListsAndServesHttpsWithTheAuthorityItWrites) {
  TempDir dir;
  const auto ca = dir.path / "ca.pem";
  CpdProcess cpd(TW_CPD_PATH, {"--tls", "--ca-out", ca.string(), "--start-relay", "--start-stun", "--test-hooks"});
  ASSERT_TRUE(cpd.base_url().starts_with("https://127.0.0.1:")) << cpd.base_url();
  EXPECT_EQ(cpd.value("ca"), ca.string());
  const HttpClient http(cpd.base_url(), read_file(ca));

  // The development account it made and printed.
  const auto account = words(cpd.value("account"));
  ASSERT_EQ(account.size(), 2u);
  const auto dev = control_plane::testing::sign_in(http, account[0], account[1]);
  ASSERT_FALSE(dev.access_token.empty());

  // The relay answers probes on the UDP port it lists and has a TCP port; the service lists it.
  const auto relay = words(cpd.value("relay"));
  ASSERT_EQ(relay.size(), 6u);
  EXPECT_EQ(relay[0], "local-1");
  const auto udp = static_cast<std::uint16_t>(std::stoi(relay[3]));
  EXPECT_NE(std::stoi(relay[5]), 0);
  const std::vector<std::uint8_t> probe{0xF6, 1, 2, 3, 4, 5, 6, 7, 8};
  const auto reply = exchange_udp(udp, probe);
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply[0], 0xF7);
  EXPECT_TRUE(std::equal(reply.begin() + 1, reply.end(), probe.begin() + 1));
  EXPECT_EQ(http.get("/v1/relays", dev.access_token).body,
            R"({"relays":[{"id":"local-1","region":"local","host":"127.0.0.1","udp_port":)" + relay[3] + "}]}");

  // coturn answers a STUN Binding request on the address listed.
  const std::string stun = cpd.value("stun");
  ASSERT_TRUE(stun.starts_with("127.0.0.1:")) << stun;
  const std::vector<std::uint8_t> binding{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                          3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  const auto mapped = exchange_udp(static_cast<std::uint16_t>(std::stoi(stun.substr(10))), binding);
  ASSERT_GE(mapped.size(), 20u);
  EXPECT_EQ(mapped[0], 0x01);
  EXPECT_EQ(mapped[1], 0x01);

  // The admin endpoint of the test hooks.
  EXPECT_EQ(http.post("/test/http-fault", R"({"method":"GET","path":"/v1/relays","status":503})").status, 204);
  EXPECT_EQ(http.get("/v1/relays", dev.access_token).status, 503);
  EXPECT_EQ(http.get("/v1/relays", dev.access_token).status, 200);
  EXPECT_EQ(http.post("/test/relays", R"({"relays":[]})").status, 204);
  EXPECT_EQ(http.get("/v1/relays", dev.access_token).body, R"({"relays":[]})");
  EXPECT_EQ(http.post("/test/http-fault", R"({"method":"GET","path":"/v1/relays","hold":true})").status, 204);
  const HttpClient waiting(cpd.base_url(), read_file(ca));
  auto held = std::async(std::launch::async, [&] { return waiting.get("/v1/relays", dev.access_token); });
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // A release lets go of the calls held by then; on a busy machine the call may come after the
  // first release, so releases go on until it is answered.
  for (int i = 0; i < 600 && held.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout; ++i)
    ASSERT_EQ(http.post("/test/release-held", "{}").status, 204);
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(http.post("/test/clock", R"({"seconds":900})").status, 204);
  EXPECT_EQ(http.get("/v1/me", dev.access_token).status, 401);
}

TEST(CpdProcess, TakesAccountsFromAFileAndHasNoHooksUnlessAsked) {
  TempDir dir;
  const auto accounts = dir.path / "accounts.json";
  std::ofstream(accounts) << R"({"accounts":[{"email":"carol@example.test","password":"carol's long password",)"
                          << R"("display_name":"Carol","totp_secret":"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"}]})";
  CpdProcess cpd(TW_CPD_PATH, {"--accounts", accounts.string()});
  ASSERT_TRUE(cpd.base_url().starts_with("http://127.0.0.1:")) << cpd.base_url();
  EXPECT_EQ(cpd.value("account"), "");  // no development account when accounts are given
  const HttpClient http(cpd.base_url());
  const Answer login =
      http.post("/v1/auth/login", R"({"email":"carol@example.test","password":"carol's long password"})");
  EXPECT_EQ(login.status, 200);
  EXPECT_FALSE(login.text("challenge").empty()) << login.body;
  EXPECT_EQ(http.post("/test/clock", R"({"seconds":900})").status, 404);
}

/// Whether process `pid` has ended: gone, or a zombie that nobody has reaped yet.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto name_end = stat.rfind(") ");
  return name_end == std::string::npos || stat[name_end + 2] == 'Z' || stat[name_end + 2] == 'X';
}

/// The process named `name` whose parent is `parent`; -1 when there is none.
pid_t child_named(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto open = stat.find(" (");
    const auto close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 2, close - open - 2) == name) return std::stoi(stat.substr(0, open));
  }
  return -1;
}

TEST(CpdProcess, CoturnEndsWithTheServiceWhetherItStopsOrIsKilled) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    CpdProcess cpd(TW_CPD_PATH, {"--start-stun"});
    ASSERT_FALSE(cpd.base_url().empty());
    const pid_t coturn = child_named(cpd.child().pid(), "turnserver");
    ASSERT_GT(coturn, 0);
    ::kill(cpd.child().pid(), signal);
    EXPECT_EQ(cpd.child().wait_exit(60s), signal == SIGTERM ? 0 : 128 + SIGKILL);
    EXPECT_TRUE(control_plane::testing::eventually([&] { return ended(coturn); }, 60s));
  }
}

TEST(CpdProcess, WhatATestStartsEndsWhenTheTestIsKilled) {
  // A stand-in for a test process: it starts tw-cpd with coturn as the tests here do, tells
  // tw-cpd's process id and waits to be killed, as a test that runs past its time is.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(report[0]);
    CpdProcess cpd(TW_CPD_PATH, {"--start-stun"});
    const pid_t pid = cpd.base_url().empty() ? -1 : cpd.child().pid();
    (void)!::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(report[1]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{test};
  pid_t cpd = -1;
  pollfd p{report[0], POLLIN, 0};
  if (::poll(&p, 1, 60'000) == 1) (void)!::read(report[0], &cpd, sizeof cpd);
  ::close(report[0]);
  ASSERT_GT(cpd, 0) << "the stand-in test did not start tw-cpd";
  const pid_t coturn = child_named(cpd, "turnserver");
  ASSERT_GT(coturn, 0);

  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  reaper.pid = 0;
  EXPECT_TRUE(control_plane::testing::eventually([&] { return ended(cpd); }, 60s)) << "tw-cpd outlived its test";
  EXPECT_TRUE(control_plane::testing::eventually([&] { return ended(coturn); }, 60s)) << "coturn outlived its test";
}

TEST(CpdProcess, RefusesOptionsItDoesNotUnderstand) {
  Child bad({TW_CPD_PATH, "--port", "0", "--relay", "eu-1,eu,host"});
  EXPECT_EQ(bad.wait_exit(10s), 2);
}

}  // namespace
}  // namespace tw::e2e
