// The viewer's road from a 9-digit ID to a running session: the checks, the session request, the
// service's answer, the path, the handshake, and the session's entry and tasks.
#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>

#include "control_plane/cp_signaling.hpp"
#include "control_plane/enrolment.hpp"
#include "engine/engine_parts.hpp"
#include "paths/path_environment.hpp"
#include "paths/paths.hpp"
#include "paths/relays.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/viewer.hpp"
#include "tw/transport/quic.hpp"
#include "viewing/session_run.hpp"
#include "viewing/viewing.hpp"

namespace tw::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

/// How long the service may take to broker the session (the host's user deciding included).
constexpr auto kReadyWait = 45s;

// Exactly nine ASCII digits: "123456789" passes, while "123 456 789" has eleven characters and
// fails, so separators must be gone before this check.
bool is_remote_id(std::string_view id) {
  return id.size() == 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // of non-ASCII text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ConnectError error(std::string text) { return ConnectError{"error", std::move(text)}; }

json::Value relay_rtt_object(const RelayRttMap& rtts) {
  json::Value out = json::Value::object();
  for (const auto& [id, ms] : rtts) out.set(id, json::Value(static_cast<std::uint64_t>(ms)));
  return out;
}

}  // namespace

// Of the HTTP answers only 409 gets a code of its own, "offline"; the rest keep "error" and differ
// in text alone.
ConnectError connect_error_text(const CpError& failure) {
  if (const auto* network = std::get_if<CpError::Network>(&failure.value)) return error(network->text);
  const auto& http = std::get<CpError::Http>(failure.value);
  switch (http.status) {
    case 404: return error("No device with that ID.");
    case 409: return ConnectError{"offline", "That device is offline."};
    case 429: return error("Too many attempts. Wait a minute and try again.");
    default: return error(http.message);
  }
}

// Sorts a host's refusal by the words in its reason, so the order of the tests counts. "This
// device requires a password" also contains "password" and must meet the first test, or it would
// come out as wrong_password. The code also steers reconnect_task, which gives up on both password
// codes and on "denied" but tries again after version_mismatch.
ConnectError session_error_code(const session::SessionError& failure) {
  if (failure.kind() != session::SessionError::Kind::rejected) return error(failure.text());
  const std::string reason(failure.detail());
  if (contains(reason, "requires a password"))
    return ConnectError{"password_required", "This device needs a password."};
  if (contains(ascii_lower(reason), "password") || contains(reason, "locked"))
    return ConnectError{"wrong_password", reason};
  if (contains(reason, "version")) return ConnectError{"version_mismatch", reason};
  return ConnectError{"denied", reason};
}

namespace {

// The whole attempt runs on the session's own executor, which the session then keeps. Its
// timings come back with its outcome: the caller may have stopped waiting.
struct Attempt {
  std::expected<void, ConnectError> outcome;
  ConnectTimings timings;
};

// The timings stay at their defaults here; connect_to_device passes timings on only for a
// successful outcome.
Attempt failed(ConnectError error) { return Attempt{std::unexpected(std::move(error)), {}}; }

asio::awaitable<Attempt> connect_on_own_executor(std::shared_ptr<EngineParts> engine, ConnectArgs args) {
  // Taken before the checks, so the service time also covers device registration, the key fetch
  // and the relay probe.
  const auto started = Steady::now();
  const auto executor = co_await asio::this_coro::executor;

  const auto account = engine->account().get();
  if (!account) co_return failed(error("You are signed out."));
  const auto device = co_await ensure_device_registered(engine);
  if (!device) co_return failed(error(device.error().text()));
  const auto handle = engine->signaling().get();
  if (!handle) co_return failed(ConnectError{"offline", "Not connected to the Tarnwick service."});
  const SignalingHandle signaling = *handle;
  // Tested before the key fetch, the relay probe and the session request, so a malformed ID costs
  // none of them.
  if (!is_remote_id(args.remote_id)) co_return failed(error("A remote ID has 9 digits."));
  const auto keys = co_await fetch_cp_keys(account->cp);
  if (!keys) co_return failed(error(keys.error().text()));
  const RelayRttMap rtts = co_await probe_relays(*engine);

  const std::string mode = args.view_only() ? "view" : "full";
  auto body = json::Value::object({{"device_id", (*device)->device_id},
                                   {"target", args.remote_id},
                                   {"mode", mode},
                                   {"relay_rtt_ms", relay_rtt_object(rtts)}});
  const auto answer = co_await account->cp.call("POST", "/v1/sessions", account->access_token, std::move(body));
  if (!answer) co_return failed(connect_error_text(answer.error()));
  const auto out = deserialize_session_out(*answer);
  if (!out) co_return failed(connect_error_text(CpError{CpError::Network{out.error().text()}}));
  const std::string session_id = out->session_id;

  // Claimed before anything can answer; released by any failure below, else by the end watcher.
  CpSubscription subscription = subscribe_cp_messages(signaling, session_id);
  const auto& time = engine->signaling_options().time;
  const auto message = co_await wait_cp_message(subscription, kReadyWait, time);
  // A failed wait is reported as "timeout", which reconnect_task retries; the "denied" below makes
  // it stop.
  if (!message) co_return failed(ConnectError{"timeout", "No answer."});
  if (message->type == "srv.session_denied") co_return failed(ConnectError{"denied", "Declined."});
  if (message->type != "srv.session_ready") {
    co_return failed(error("Unexpected answer from the service (" + message->type + ")."));
  }
  const auto ready = message->decode_body<SessionReady>();
  if (!ready) co_return failed(error("malformed envelope"));
  const auto ready_at = Steady::now();

  // The path: transport, ready poll, candidates, QUIC within 30 s, the path report.
  const PathEnvironment env = engine_path_environment(engine, engine->config(), executor);
  auto path =
      co_await open_viewer_path(env, (*device)->device_id, (*device)->key, *ready, *keys, signaling, subscription);
  if (!path) co_return failed(ConnectError{path.error().timed_out ? "timeout" : "error", path.error().text});
  const auto connected_at = Steady::now();
  // The connection closes with any failure from here on.
  struct CloseUnlessKept {
    std::shared_ptr<transport::Connection> connection;
    bool keep = false;
    ~CloseUnlessKept() {
      if (!keep) connection->close(0, "viewer left");
    }
  } guard{path->connection};

  // Opening a decoder may block, so it runs on the blocking pool and not on the session's
  // executor. The lambda holds its own reference to the platform.
  auto platform = engine->platform();
  auto open_decoder = engine->runtime().blocking->run([platform] { return platform->open_video_decoder(); });
  auto decoder = co_await std::move(open_decoder);
  if (!decoder) co_return failed(error(decoder.error().text()));
  // The sending ends go to the session now; the receiving ends wait for the two tasks spawned at
  // the end.
  auto [frame_tx, frame_rx] = async::make_channel<session::ViewerFrame>(session::kFrameChannelSize);
  auto [event_tx, event_rx] = async::make_channel<session::SessionEvent>(session::kEventChannelSize);
  auto start =
      session::ViewerSession::start(path->connection, session::ViewerConfig{ready->ticket, session_id, args.password},
                                    std::move(*decoder), std::move(frame_tx), std::move(event_tx));
  auto started_session = co_await std::move(start);
  if (!started_session) co_return failed(session_error_code(started_session.error()));
  // From here the running session decides when to close. Without this line the guard would close
  // the connection on the successful return as well; viewer_event_loop closes it when the session
  // is over.
  guard.keep = true;
  const std::shared_ptr<session::ViewerSession> viewer = std::move(*started_session);

  auto entry = std::make_shared<ViewerEntry>();
  entry->args = args;
  entry->peer_name = ready->peer.name;
  entry->peer_id = ready->peer.public_id;
  entry->session = viewer;
  entry->executor = executor;
  entry->transport = path->transport;
  entry->clipboard_sync.store(viewer->permissions().clipboard);
  // Starts with the size from the handshake. The frame task and monitor changes then overwrite it,
  // and the statistics tick reads it.
  auto frame_size = std::make_shared<Locked<FrameSize>>(FrameSize{viewer->width(), viewer->height()});
  // The entry must be in the table before the tasks start: cleanup_session looks it up there and
  // returns without a "session ended" event if it finds none.
  auto replaced = engine->viewer_sessions().with([&](EngineParts::ViewerSessionTable& table) {
    auto& slot = table[session_id];
    return std::exchange(slot, entry);
  });
  // An entry displaced under the same id is let go here, after the table call has returned, so its
  // destruction does not happen inside that call.
  replaced.reset();

  engine->spawn_on(executor,
                   watch_viewer_session_end(engine->signaling_options().time, std::move(subscription), viewer, entry));
  // Both must agree: a ready message with mode "full" but no input permission is announced as
  // "view".
  const bool full = viewer->permissions().input && ready->mode == "full";
  // Pushed before the frame and event tasks are spawned, so their statistics, chat and end events
  // come after it.
  engine->events()->push({event::SessionStarted{
      session_id, ready->peer.name, ready->peer.public_id, full ? "full" : "view", viewer->width(), viewer->height(),
      static_cast<std::uint32_t>(viewer->monitors().size()), viewer->permissions().input,
      viewer->permissions().clipboard, viewer->permissions().files, viewer->permissions().restart}});
  engine->spawn_on(executor, forward_viewer_frames(session_id, std::move(frame_rx), entry, frame_size, engine));
  engine->spawn_on(executor, viewer_event_loop(session_id, std::move(event_rx), entry, frame_size, engine,
                                               platform->platform_clipboard()));

  const auto admitted_at = Steady::now();
  Attempt done;
  // With the start at 0 ms, ready at 2000, connected at 3500 and admitted at 3900, and a path of
  // 300 setup plus 400 candidates, this gives service 2000, path 700, handshake 800 and admission
  // 400. The handshake is what remains of the 1500 ms after the path's 700, so the four parts add
  // up to the whole 3900.
  done.timings.service = ready_at - started;
  done.timings.path = path->timings.setup + path->timings.candidates;
  done.timings.handshake = connected_at - ready_at - done.timings.path;
  done.timings.admission = admitted_at - connected_at;
  co_return done;
}

}  // namespace

// Runs the attempt on a fresh session executor and waits for it. The attempt never sees the
// timings pointer; it is written here after the attempt has ended, so a caller that stopped
// waiting is not written to.
asio::awaitable<std::expected<void, ConnectError>> connect_to_device(std::shared_ptr<EngineParts> engine,
                                                                     ConnectArgs args, ConnectTimings* timings) {
  auto executor = engine->session_executor();
  auto attempt = connect_on_own_executor(engine, std::move(args));
  auto ended = co_await engine->run_on(std::move(executor), std::move(attempt));
  // No result at all means the attempt was not carried through, unlike an attempt that ended with
  // a ConnectError.
  if (!ended) co_return std::unexpected(error("the engine is stopping"));
  if (ended->outcome && timings) *timings = ended->timings;
  co_return std::move(ended->outcome);
}

asio::awaitable<void> run_connect(std::shared_ptr<EngineParts> engine, ConnectArgs args, std::string request) {
  auto outcome = co_await connect_to_device(engine, std::move(args));
  // Success needs no event here, because the attempt has already pushed SessionStarted.
  if (!outcome)
    engine->events()->push({event::ConnectFailed{std::move(request), outcome.error().code, outcome.error().message}});
}

}  // namespace tw::engine
