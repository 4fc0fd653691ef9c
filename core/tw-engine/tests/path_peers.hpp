#pragma once
// Two PCs for the path tests, each standing in for an engine: an io_context on a thread of its own
// (inside a network namespace when one is named), signed in and enrolled at the stand-in service,
// with its signaling connection served by the engine's receiver. The service brokers a session
// between them as the hosting and viewing flows will; the tests then open the path at both ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "control_plane/cp_client.hpp"
#include "control_plane/signaling_receiver.hpp"
#include "control_plane/signaling_socket.hpp"
#include "paths/paths.hpp"
#include "tw/common/async/task_group.hpp"
#include "tw/control_plane/testing/clients.hpp"
#include "tw/engine/session_records.hpp"

extern char** environ;

namespace tw::engine::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Runs a program and waits for it; its exit code, or -1.
inline int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Moves the calling thread into network namespace `ns` (nothing for an empty name); sockets and
/// threads it makes afterwards live there.
inline bool enter_netns(const std::string& ns) {
  if (ns.empty()) return true;
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

/// Runs `f` on a new thread inside `ns` and returns its result.
template <class F>
auto in_netns(const std::string& ns, F f) {
  std::optional<decltype(f())> result;
  std::thread t([&] {
    if (enter_netns(ns)) result.emplace(f());
  });
  t.join();
  return result;
}

/// What a PC's path set-up reported while it ran.
struct PathEvents {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool has(std::string_view what) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

class PathPeer {
public:
  /// Signs in as `email`, enrols a new device and opens its signaling, all from inside `netns`.
  PathPeer(std::string base_url, std::string ca_pem, std::string email, std::string password, std::string netns = {})
      : base_url_(std::move(base_url)), ca_pem_(std::move(ca_pem)) {
    std::promise<bool> entered;
    thread_ = std::thread([this, netns, &entered] {
      entered.set_value(enter_netns(netns));
      io.run();
    });
    if (!entered.get_future().get()) {
      ADD_FAILURE() << "could not enter network namespace " << netns;
      return;
    }
    key = std::make_shared<const crypto::SigningKey>(*crypto::SigningKey::generate());
    ok = on_thread([&] { return enrol(email, password); });
    if (!ok) return;
    ok = run(open_signaling());
    tasks = std::make_unique<async::TaskGroup>(io.get_executor());
    env.relay_tls.extra_roots_pem = ca_pem_;
    env.time = time;
    env.account = [cp = *cp, token = account.access_token]() -> std::optional<CpAccess> { return CpAccess{cp, token}; };
    env.spawn = [tasks = tasks.get()](asio::awaitable<void> task) { tasks->spawn(std::move(task)); };
    env.on_path_event = [events = events](const transport::PathEvent& e) {
      std::lock_guard lock(events->mutex);
      events->lines.push_back(e.line());
    };
    env.diagnostic = [events = events](std::string_view line) {
      std::lock_guard lock(events->mutex);
      events->lines.emplace_back(line);
    };
  }

  ~PathPeer() {
    if (tasks) {
      auto group = std::move(tasks);
      on_thread([&] {
        group->cancel_all();
        return true;
      });
    }
    work_.reset();
    io.stop();
    if (thread_.joinable()) thread_.join();
  }

  PathPeer(const PathPeer&) = delete;
  PathPeer& operator=(const PathPeer&) = delete;

  /// Calls `f` on this PC's thread and returns its result.
  template <class F>
  std::invoke_result_t<F> on_thread(F f) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  /// Runs `task` on this PC's thread to its end (within `limit`).
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) ADD_FAILURE() << "a task did not finish";
    return future.get();
  }

  asio::io_context io;
  bool ok = false;
  std::shared_ptr<const crypto::SigningKey> key;
  control_plane::testing::SignedIn account;
  std::string device_id;
  std::string public_id;
  std::optional<CpClient> cp;
  proto::CpKeys keys;
  SignalingHandle signaling;
  async::Receiver<Envelope> incoming;
  std::shared_ptr<async::VirtualTime> time = std::make_shared<async::VirtualTime>();
  std::unique_ptr<async::TaskGroup> tasks;
  std::shared_ptr<PathEvents> events = std::make_shared<PathEvents>();
  PathEnvironment env;

private:
  bool enrol(const std::string& email, const std::string& password) {
    control_plane::testing::HttpClient http(base_url_, ca_pem_);
    account = control_plane::testing::sign_in(http, email, password);
    control_plane::testing::Device device;
    device.key = *key;
    const auto enrolled =
        http.post("/v1/devices", device.enrolment(account.user_id, unix_time()), account.access_token);
    EXPECT_EQ(enrolled.status, 200) << enrolled.body << enrolled.error;
    device_id = enrolled.text("id");
    public_id = enrolled.text("public_id");
    keys = control_plane::testing::fetch_keys(http);
    auto client = new_cp_client(base_url_, io.get_executor(), CpTls{ca_pem_});
    if (client) cp = *client;
    return enrolled.status == 200 && cp.has_value();
  }

  asio::awaitable<bool> open_signaling() {
    // GCC 12: temporaries in a co_await expression are destroyed twice; name them first.
    std::string url = detail::signaling_url(base_url_, device_id);
    auto opening =
        detail::open_signaling_socket(io.get_executor(), std::move(url), account.access_token, CpTls{ca_pem_});
    auto socket = co_await std::move(opening);
    EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error().text());
    if (!socket) co_return false;
    auto [out_tx, out_rx] = async::make_channel<Envelope>(async::kUnbounded);
    auto [in_tx, in_rx] = async::make_channel<Envelope>(async::kUnbounded);
    signaling = SignalingHandle{out_tx, std::make_shared<CpRouter>()};
    incoming = std::move(in_rx);
    detail::ReceiverParts parts{proto::cp_key_list(keys),
                                std::move(*socket),
                                std::move(out_rx),
                                std::move(in_tx),
                                signaling.router,
                                async::TimeSource::steady(),
                                {}};
    asio::co_spawn(io, detail::signaling_receiver(std::move(parts)), [](std::exception_ptr) {});
    co_return true;
  }

  std::string base_url_;
  std::string ca_pem_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::thread thread_;
};

/// A session the service brokered between two PCs: each end's "srv.session_ready" and its
/// subscription to the session's messages.
struct Brokered {
  std::string session_id;
  SessionReady viewer_ready;
  SessionReady host_ready;
  std::optional<CpSubscription> viewer_subscription;
  std::optional<CpSubscription> host_subscription;
};

/// The viewer asks the service for the host; the host accepts. Fails the test when the service
/// does not brokers it.
inline Brokered broker(PathPeer& viewer, PathPeer& host) {
  Brokered b;
  auto body = json::Value::object({{"device_id", viewer.device_id},
                                   {"target", host.public_id},
                                   {"mode", "full"},
                                   {"relay_rtt_ms", json::Value::object()}});
  auto out = viewer.run(viewer.cp->call("POST", "/v1/sessions", viewer.account.access_token, std::move(body)));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
  if (!out) return b;
  auto session = deserialize_session_out(*out);
  EXPECT_TRUE(session.has_value());
  if (!session) return b;
  b.session_id = session->session_id;
  b.viewer_subscription.emplace(subscribe_cp_messages(viewer.signaling, b.session_id));

  auto [status, request] = host.incoming.recv_for(10s);
  EXPECT_EQ(status, async::RecvStatus::item) << "no session request reached the host";
  if (status != async::RecvStatus::item) return b;
  b.host_subscription.emplace(subscribe_cp_messages(host.signaling, b.session_id));
  SessionResponse response;
  response.accept = true;
  response.permissions = Permissions{true, true, true, true, false, true};
  auto answer = build_signed_envelope(*host.key, "session.response", b.session_id, host.device_id, "",
                                      serialize_session_response(response));
  EXPECT_TRUE(answer && send_signed(host.signaling, *answer));

  const auto ready_of = [&](PathPeer& peer, CpSubscription& sub) {
    auto message = peer.run(wait_cp_message(sub, 10s));
    EXPECT_TRUE(message.has_value()) << (message ? "" : message.error().text());
    if (!message) return SessionReady{};
    EXPECT_EQ(message->type, "srv.session_ready");
    auto ready = message->decode_body<SessionReady>();
    EXPECT_TRUE(ready.has_value());
    return ready ? *ready : SessionReady{};
  };
  b.host_ready = ready_of(host, *b.host_subscription);
  b.viewer_ready = ready_of(viewer, *b.viewer_subscription);
  return b;
}

using Opened = std::expected<SessionPath, PathFailure>;

/// Both ends opening the session's path, each on its own PC's thread.
struct Opening {
  std::future<Opened> viewer;
  std::future<Opened> host;
};

inline Opening start_both(PathPeer& viewer, PathPeer& host, Brokered& b) {
  Opening o;
  o.host = asio::co_spawn(
      host.io,
      open_host_path(host.env, host.device_id, host.key, b.host_ready, host.keys, host.signaling, *b.host_subscription),
      asio::use_future);
  o.viewer = asio::co_spawn(viewer.io,
                            open_viewer_path(viewer.env, viewer.device_id, viewer.key, b.viewer_ready, viewer.keys,
                                             viewer.signaling, *b.viewer_subscription),
                            asio::use_future);
  return o;
}

/// Waits for both ends (viewer first in the result). Meanwhile the virtual time of every PC in
/// `pump` moves on by a second every 100 ms, so that their limits (25 s, 30 s) pass in a few real
/// seconds while real network steps still take far less than a virtual second each.
inline std::pair<Opened, Opened> finish_both(Opening& o, std::vector<PathPeer*> pump = {}) {
  const auto ready = [](std::future<Opened>& f) { return f.wait_for(0s) == std::future_status::ready; };
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (!(ready(o.viewer) && ready(o.host)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(pump.empty() ? 10ms : 100ms);
    for (auto* p : pump) p->time->advance(1s);
  }
  if (!(ready(o.viewer) && ready(o.host))) {
    ADD_FAILURE() << "the path set-up did not end";
    std::abort();  // the set-up coroutines still use this test's objects
  }
  return {o.viewer.get(), o.host.get()};
}

inline std::pair<Opened, Opened> open_both(PathPeer& viewer, PathPeer& host, Brokered& b) {
  auto o = start_both(viewer, host, b);
  return finish_both(o);
}

/// Releases an opened path on its own PC's thread, where its transport and connection live.
inline void release(PathPeer& peer, Opened& opened) {
  peer.on_thread([&] {
    opened = std::unexpected(PathFailure{});
    return true;
  });
}

/// Whether bytes written by `from` on a new stream arrive at `to`, both on their own PCs.
inline bool carries(PathPeer& from_peer, transport::Connection& from, PathPeer& to_peer, transport::Connection& to) {
  const std::vector<std::uint8_t> sent{'p', 'a', 't', 'h'};
  auto receive = [&to]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto stream = co_await to.accept_bi();
    if (!stream) co_return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> got(4);
    auto r = co_await stream->recv->read_exact(got);
    co_return r ? got : std::vector<std::uint8_t>{};
  };
  auto received = asio::co_spawn(to_peer.io, receive, asio::use_future);
  auto write = [&]() -> asio::awaitable<bool> {
    auto stream = co_await from.open_bi();
    if (!stream) co_return false;
    auto r = co_await stream->send->write_all(sent);
    co_return r.has_value();
  };
  auto written = from_peer.run(write());
  if (!written || received.wait_for(10s) != std::future_status::ready) return false;
  return received.get() == sent;
}

}  // namespace tw::engine::testing
