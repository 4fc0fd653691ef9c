// A full descriptor table does not make the stand-in relay spin. Kept out of the sanitizer build:
// the sanitizers' own checks open descriptors, which this test takes away from the whole process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "relay_fixture.hpp"

namespace tw::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// With no descriptor left, accepting fails at once while the connection stays queued: the relay
// pauses between attempts instead of spinning, and takes the connection once it can.
TEST(Relay, AcceptFailuresPauseAndRecover) {
  Relay relay(true);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const sockaddr_in to = relay.tcp_address();
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::this_thread::sleep_for(500ms);  // the span over which a spinning loop would fail thousands of times
  const auto errors = relay.server->counters().accept_errors;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  EXPECT_GE(errors, 1u);
  EXPECT_LE(errors, 5u) << "about one attempt per pause (100 ms, doubling)";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relay.server->counters().tcp_connections == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(relay.server->counters().tcp_connections, 1u);
  ::close(fd);
}

}  // namespace
}  // namespace tw::relay
