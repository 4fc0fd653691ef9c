#pragma once
// Path managers running in real time on an io_context thread, received from as the QUIC endpoint
// would, for tests against real relays and networks.

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "path_fixture.hpp"

namespace tw::transport::testing {

using std::chrono::milliseconds;

/// An io_context on a thread of its own.
struct Runner {
  Runner() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~Runner() { finish(); }
  /// Lets the context run out of work; false when something is still running after `limit`.
  bool finish(std::chrono::seconds limit = std::chrono::seconds(5)) {
    guard.reset();
    if (!thread.joinable()) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!io.stopped() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (!io.stopped()) {
      io.stop();
      thread.join();
      return false;
    }
    thread.join();
    return true;
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

struct Peer {
  Peer(asio::io_context& io, PathOptions o)
      : Peer(io, ip::udp::socket(io, UdpEndpoint(ip::make_address("127.0.0.1"), 0)), std::move(o)) {}
  Peer(asio::io_context& io, ip::udp::socket s, PathOptions o) {
    o.session_id = kSid;
    o.on_event = [this](const PathEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
    manager = PathManager::create(std::move(s), std::move(o));
    socket = manager->socket();
    manager->start();
    asio::co_spawn(io, drive(), asio::detached);
  }
  ~Peer() {
    stop();
    // The receiving coroutine uses this object: wait until it has seen `done`.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!drive_ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  }
  void stop() {
    done = true;
    manager->stop();
  }

  // Receives as the QUIC endpoint would: wait for the socket, then take every datagram.
  asio::awaitable<void> drive() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done) {
      timer.expires_after(50ms);
      auto readable = socket->wait_readable();
      auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await (std::move(readable) || std::move(tick));
      std::array<std::uint8_t, 2048> buf{};
      for (;;) {
        auto r = socket->try_recv(buf);
        if (!r || !*r) break;
        std::lock_guard lock(mutex);
        delivered.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
      }
    }
    drive_ended = true;
  }
  bool received(const Bytes& packet) {
    std::lock_guard lock(mutex);
    return std::find(delivered.begin(), delivered.end(), packet) != delivered.end();
  }
  std::vector<PathEvent> events_copy() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool has_event(const std::string& prefix) {
    for (const auto& e : events_copy()) {
      if (e.line().rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::shared_ptr<PathManager> manager;
  std::shared_ptr<PathSocket> socket;
  std::mutex mutex;
  std::vector<PathEvent> events;
  std::vector<Bytes> delivered;
  std::atomic<bool> done{false};
  std::atomic<bool> drive_ended{false};
};

template <class Pred>
bool eventually(Pred pred, milliseconds limit = milliseconds(15000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

/// Sends `packet` from `a` until `b` delivers it.
inline bool carries(Peer& a, Peer& b, const Bytes& packet) {
  return eventually([&] {
    a.socket->try_send(packet);
    return b.received(packet);
  });
}

}  // namespace tw::transport::testing
