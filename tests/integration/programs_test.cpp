// The tree's programs outlive a write that nobody reads: each starts with its standard output a
// pipe whose reader is already gone, so its very first line meets a closed peer (which raised
// SIGPIPE and ended the program before); it must go on serving and end cleanly when asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness_process.hpp"
#include "tw/control_plane/testing/clients.hpp"

namespace tw::e2e {
namespace {

using control_plane::testing::eventually;

/// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

/// A UDP socket on 127.0.0.1 that receives with a short time-out, so that a wait can ask again.
class UdpSocket {
public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = address(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSocket() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  void send(std::uint16_t to, const std::vector<std::uint8_t>& datagram) const {
    const sockaddr_in a = address(to);
    (void)::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  std::vector<std::uint8_t> receive() const {
    std::vector<std::uint8_t> b(2048);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }

private:
  static sockaddr_in address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  int fd_;
  std::uint16_t port_ = 0;
};

struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-programs-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(Programs, OutliveAnOutputThatNobodyReads) {
  TempDir dir;
  const std::vector<std::uint8_t> probe{0xF6, 1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    /// Holds once the program serves, which it does only after its first lines.
    std::function<bool()> serves;
    /// How the test asks it to end.
    std::function<void(Child&)> end;
  };
  const auto terminate = [](Child& c) { ::kill(c.pid(), SIGTERM); };

  const std::uint16_t cpd_port = free_tcp_port();
  const control_plane::testing::HttpClient cpd("http://127.0.0.1:" + std::to_string(cpd_port));
  UdpSocket relay_client;
  const std::uint16_t relay_port = free_udp_port();
  UdpSocket impair_client, impair_target;
  const std::uint16_t impair_port = free_udp_port();

  const Case cases[] = {
      {"tw-cpd",
       {TW_CPD_PATH, "--port", std::to_string(cpd_port)},
       [&] { return cpd.get("/v1/keys").status == 200; },
       terminate},
      {"tw-relayd",
       {TW_RELAYD_PATH, "--udp", "127.0.0.1:" + std::to_string(relay_port)},
       [&] {
         relay_client.send(relay_port, probe);
         const auto reply = relay_client.receive();
         return reply.size() == probe.size() && reply[0] == 0xF7;
       },
       terminate},
      {"tw-impaird",
       {TW_IMPAIRD_PATH, "--listen", "127.0.0.1:" + std::to_string(impair_port), "--target",
        "127.0.0.1:" + std::to_string(impair_target.port())},
       [&] {
         impair_client.send(impair_port, probe);
         return impair_target.receive() == probe;
       },
       terminate},
      {"tw-session-harness",
       {TW_HARNESS_PATH, "host", "--data", dir.path.string(), "--listen", "127.0.0.1:0", "--one-time"},
       [] { return true; },
       // It prints its password and "ready" before it reads commands.
       [](Child& c) { c.send("quit"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child program(c.argv, {}, /*unread_output=*/true);
    EXPECT_TRUE(eventually(c.serves, 60s));
    c.end(program);
    EXPECT_EQ(program.wait_exit(60s), 0) << "128 + " << SIGPIPE << " is death by SIGPIPE";
  }
}

}  // namespace
}  // namespace tw::e2e
