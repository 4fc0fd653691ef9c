#include "tw/control_plane/stun_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tw/common/os_error.hpp"

namespace tw::control_plane {

namespace {

bool can_bind(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

/// A port on 127.0.0.1 that was free a moment ago for what coturn binds: UDP and TCP on the port
/// and on the next one (its alternative port). Drawn below the kernel's ephemeral range, where
/// the connections of other programs do not land.
std::uint16_t free_port_pair() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (can_bind(SOCK_DGRAM, port) && can_bind(SOCK_DGRAM, port + 1) && can_bind(SOCK_STREAM, port) &&
        can_bind(SOCK_STREAM, port + 1))
      return port;
  }
  return 0;
}

/// Whether a STUN server on 127.0.0.1:`port` answers a Binding request within `wait`.
bool stun_answers(std::uint16_t port, std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // Binding request: type 0x0001, length 0, the magic cookie, a transaction id.
  std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 't', 'w',
                                       '-',  'c',  'p',  'd',  's',  't',  'a',  'r',  't', '!'};
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    (void)::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      std::array<std::uint8_t, 1500> buf{};
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      answered = n >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
    }
  }
  ::close(fd);
  return answered;
}

void end_child(pid_t pid) {
  if (pid <= 0) return;
  // A STUN-only coturn holds nothing worth a clean shutdown, and SIGKILL cannot be held off.
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Result<pid_t> spawn_coturn(std::uint16_t port) {
  const std::string port_arg = "--listening-port=" + std::to_string(port);
  const std::vector<std::string> argv{
      "turnserver", "-n",       "--stun-only", "--listening-ip=127.0.0.1", port_arg,
      "--no-cli",   "--no-tls", "--no-dtls",   "--log-file=stdout",        "--simple-log"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(common::os_error(errno, "fork"));
  if (pid == 0) {
    // Signals the starting process blocks stay blocked across exec: tw-cpd blocks SIGINT and
    // SIGTERM for its sigwait, and a coturn that inherited that mask outlived both.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // It dies with the thread that started it, also when that thread's process is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent was gone before the line above
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

Result<StunServer> StunServer::start() {
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    port = free_port_pair();
    if (port == 0) return fail("no free port for coturn");
    auto pid = spawn_coturn(port);
    if (!pid) return fail(pid.error());
    // A loaded machine can take seconds to start it.
    for (int i = 0; i < 80; ++i) {
      if (::waitpid(*pid, nullptr, WNOHANG) == *pid) return fail("coturn (turnserver) did not start");
      if (stun_answers(port, std::chrono::milliseconds(100))) return StunServer(*pid, port);
    }
    end_child(*pid);
  }
  return fail("coturn (turnserver) did not answer on 127.0.0.1:" + std::to_string(port));
}

StunServer::StunServer(StunServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(std::exchange(other.port_, 0)) {}

StunServer& StunServer::operator=(StunServer&& other) noexcept {
  if (this != &other) {
    end_child(pid_);
    pid_ = std::exchange(other.pid_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

StunServer::~StunServer() { end_child(pid_); }

}  // namespace tw::control_plane
