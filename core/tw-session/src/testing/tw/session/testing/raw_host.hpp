/*
 * Tests drive a real viewer session against a scripted peer and check what the viewer sends. The
 * constructor starts a thread that runs `io`; `start` connects both ends, launches the host side
 * as a detached task and waits for the viewer's admission. From then on the host task appends
 * requests under a mutex, and `requests` polls that list. The methods block their caller while the
 * coroutines run on the I/O thread, so call them from another thread.
 */
#pragma once
// A viewer session against a host written by hand, on an I/O thread of its own: the host admits
// the viewer with a `Welcome` and records every request it reads afterwards, so a test sees each
// message exactly as it arrives.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tw/codec/decoder.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/session/protocol/framing.hpp"
#include "tw/session/viewer.hpp"
#include "tw/transport/testing/quic_pair.hpp"

namespace tw::session::testing {

class RawHostSession {
public:
  explicit RawHostSession(std::string session_id) : session_id_(std::move(session_id)) {}
  // The viewer leaves while the I/O thread still runs, because `viewer_leave` needs it. Only after
  // the session is dropped is the loop stopped and joined.
  ~RawHostSession() {
    if (viewer) {
      auto leave = boost::asio::co_spawn(io, viewer_leave(viewer), boost::asio::use_future);
      leave.wait_for(std::chrono::seconds(5));
    }
    viewer.reset();
    guard_.reset();
    // The host task may still be waiting for a message; stopping the loop abandons it, so that
    // `run` returns.
    io.stop();
    thread_.join();
  }
  RawHostSession(const RawHostSession&) = delete;
  RawHostSession& operator=(const RawHostSession&) = delete;

  /// Connects and starts the viewer session; false (and `viewer` null) when that fails.
  bool start() {
    auto started = boost::asio::co_spawn(io, starting(), boost::asio::use_future);
    return started.get();
  }

  /// Runs `op` on the session's thread and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // Called on the I/O thread this would deadlock: `get` would block the one thread that can run
    // `op`.
    return boost::asio::co_spawn(io, std::move(op), boost::asio::use_future).get();
  }

  /// The requests the host has read after the hello, once there are `n` (or after 5 s).
  std::vector<ViewerMsg> requests(std::size_t n) {
    // The result is a copy and may hold more than `n` requests, or fewer after the deadline, so a
    // test should check its size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (received_.size() >= n || std::chrono::steady_clock::now() > deadline) return received_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  boost::asio::io_context io;
  std::shared_ptr<transport::Connection> host_conn, viewer_conn;
  std::shared_ptr<ViewerSession> viewer;

private:
  boost::asio::awaitable<bool> starting() {
    pair_ = transport::testing::make_pair(io, host_key_, viewer_key_, viewer_key_.public_key(), host_key_.public_key());
    auto conns = co_await transport::testing::connect(*pair_);
    host_conn = conns.first;
    viewer_conn = conns.second;
    if (!host_conn || !viewer_conn) co_return false;
    // The host must be serving before the viewer starts, as the viewer's start waits for the
    // `Welcome` written there.
    boost::asio::co_spawn(io, serve(), boost::asio::detached);
    auto frames = async::make_channel<ViewerFrame>(kFrameChannelSize);
    auto events = async::make_channel<SessionEvent>(kEventChannelSize);
    // Nothing here reads these receivers; holding them keeps both channels open for the session.
    frames_ = std::move(frames.second);
    events_ = std::move(events.second);
    ViewerConfig config;
    config.ticket = "ticket";
    config.session_id = session_id_;
    auto started = co_await ViewerSession::start(viewer_conn, config, codec::open_h264_decoder().value(),
                                                 std::move(frames.first), std::move(events.first));
    if (!started) {
      ADD_FAILURE() << started.error().text();
      co_return false;
    }
    viewer = *started;
    co_return true;
  }

  boost::asio::awaitable<void> serve() {
    auto stream = co_await host_conn->accept_bi();
    if (!stream) co_return;
    control_ = std::move(*stream);
    auto hello = co_await read_viewer_msg(*control_.recv);
    if (!hello || !std::holds_alternative<ViewerMsg::Hello>(hello->value)) co_return;
    HostMsg::Welcome welcome;
    welcome.permissions = {true, true, true, true, false, true};
    welcome.monitors = {{0, "M0", 640, 360, true}, {1, "M1", 800, 600, false}};
    welcome.width = 640;
    welcome.height = 360;
    welcome.fps = 30;
    const HostMsg answer{welcome};
    (void)co_await write_host_msg(*control_.send, answer);
    for (;;) {
      auto msg = co_await read_viewer_msg(*control_.recv);
      if (!msg) co_return;
      // Taken after the await and released at the end of each pass, so the lock is never held
      // while the coroutine is suspended.
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(*msg));
    }
  }

  const std::string session_id_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io);
  // Declared after `io` and `guard_`, which must exist when `run` begins. The members below are
  // built while the thread already idles; it touches them only once `start` posts work.
  std::thread thread_{[this] { io.run(); }};
  crypto::SigningKey host_key_ = transport::testing::key_from(1);
  crypto::SigningKey viewer_key_ = transport::testing::key_from(2);
  std::unique_ptr<transport::testing::Pair> pair_;
  transport::BiStream control_;
  std::mutex mutex_;
  std::vector<ViewerMsg> received_;
  async::Receiver<ViewerFrame> frames_;
  async::Receiver<SessionEvent> events_;
};

}  // namespace tw::session::testing
