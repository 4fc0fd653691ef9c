// The STUN client against a real server: coturn in STUN-only mode on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tw/nat/stun.hpp"

extern char** environ;

namespace tw::nat {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;

std::uint16_t free_udp_port() {
  asio::io_context io;
  ip::udp::socket s(io, Endpoint(ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

class Coturn {
public:
  explicit Coturn(std::uint16_t port) {
    dir_ = std::filesystem::temp_directory_path() / ("tw-coturn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args{"turnserver", "--stun-only", "--listening-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port), "--no-cli", "--no-tls", "--no-dtls",
                                  "--log-file=" + (dir_ / "turn.log").string(), "--simple-log",
                                  "--pidfile=" + (dir_ / "turn.pid").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "turnserver", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool started() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

TEST(StunCoturn, BindingFindsTheSocketsOwnAddress) {
  const std::uint16_t port = free_udp_port();
  Coturn server(port);
  ASSERT_TRUE(server.started()) << "turnserver could not be started";
  asio::io_context io;
  ip::udp::socket socket(io, Endpoint(ip::make_address("127.0.0.1"), 0));
  const Endpoint servers[] = {Endpoint(ip::make_address("127.0.0.1"), port)};
  std::vector<Endpoint> candidates;
  // The server needs a moment to open its port; each run asks for up to 2 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (candidates.empty() && std::chrono::steady_clock::now() < deadline) {
    auto done = asio::co_spawn(io, gather_stun_candidate(socket, servers, candidates), asio::use_future);
    io.run();
    io.restart();
    done.get();
  }
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0], socket.local_endpoint());
}

}  // namespace
}  // namespace tw::nat
