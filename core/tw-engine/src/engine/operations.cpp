// The engine operations the front end's commands call that belong to no larger flow.

#include <array>

#include "engine/engine_parts.hpp"
#include "recording/recording_commands.hpp"
#include "session_control/session_control.hpp"
#include "transfers/file_commands.hpp"
#include "transfers/transfers.hpp"
#include "tw/common/encoding.hpp"
#include "tw/crypto/random.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/viewer.hpp"
#include "viewing/viewing.hpp"
#include "wake/wake.hpp"

namespace tw::engine {

namespace asio = boost::asio;

namespace {

// The session library's input path looks sessions up through this view of the engine's table.
class ViewerTable final : public session::ViewerSessions {
public:
  // The table holds only a reference to the engine, so it must not outlive it; send_input makes
  // one on the stack for each event.
  explicit ViewerTable(const EngineParts& engine) : engine_(engine) {}
  Result<std::shared_ptr<session::ViewerSession>> viewer_session(std::string_view id) override {
    // Of the whole entry only the session pointer is passed on; a failed lookup keeps the error
    // text from the engine's own viewer_session.
    auto entry = engine_.viewer_session(id);
    if (!entry) return fail(entry.error());
    return (*entry)->session;
  }

private:
  const EngineParts& engine_;
};

/// The running session of viewer entry `id` ("no such session" while there is none).
ViewerLookup running_viewer(const EngineParts& engine, std::string_view id) {
  // An unknown id and an entry whose session pointer is null both end as "no such session", so
  // callers that receive a value can use the session without testing the pointer again.
  auto entry = engine.viewer_session(id);
  if (!entry) return std::unexpected(entry.error());
  if (!(*entry)->session) return fail("no such session");
  return (*entry)->session;
}

// Reported by the file operations when run_on comes back without a result, as opposed to an error
// from the operation itself.
constexpr std::string_view kEngineStopping = "the engine is stopping";

// A failed lookup has no executor to offer, so an empty one is returned. Callers must ask before
// they move the session into the operation, since the executor is read out of it.
asio::any_io_executor executor_of(const Result<FilesSession>& session) {
  return session ? session->executor : asio::any_io_executor();
}

std::uint64_t unix_seconds() {
  // This is wall-clock time, which can jump when the system clock is set. The cast drops the
  // fraction: 1.9 seconds after the epoch gives 1.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

Result<std::string> EngineParts::connect(ConnectArgs args) {
  // Twelve bytes are 96 random bits; as 12 divides by 3, they encode to exactly 16 base64url
  // characters with nothing left over.
  std::array<std::uint8_t, 12> bytes{};
  if (auto random = crypto::os_random(bytes); !random) return fail(random.error());
  std::string request = common::base64url_encode(bytes);
  // The task gets its own copy of the request id and a shared pointer that keeps the engine alive.
  // The id goes back to the caller at once, so a returned value means the attempt was started, not
  // that it succeeded.
  spawn(run_connect(shared_from_this(), std::move(args), request));
  return request;
}

Result<void> EngineParts::respond_incoming(std::string_view request, bool accept, Permissions permissions,
                                           bool remember) {
  // The sender is moved out and its entry erased in one step under the lock, so a request can be
  // answered only once: a second call with the same id finds nothing and fails. The answer itself
  // is sent after the lock is released.
  auto answer = pending_incoming_.with([&](PendingIncoming& pending) -> std::optional<async::Sender<IncomingAnswer>> {
    auto it = pending.find(request);
    if (it == pending.end()) return std::nullopt;
    auto sender = std::move(it->second);
    pending.erase(it);
    return sender;
  });
  if (!answer) return fail("that request is no longer pending");
  // A request that expired at this very moment has no listener left; the answer is dropped.
  (void)answer->try_send(IncomingAnswer{accept, permissions, remember});
  return {};
}

bool EngineParts::end_host_session(std::string_view id) {
  // The entry stays in the table, so true says that the id was found, not that the session has
  // ended; a repeated call can return true again. The kill switch runs under the table's lock and
  // therefore must not take another engine lock.
  return host_sessions_.with([&](HostSessionTable& table) {
    auto it = table.find(id);
    if (it == table.end()) return false;
    if (it->second.kill_switch) it->second.kill_switch();  // only starts closing; never waits
    return true;
  });
}

Result<std::shared_ptr<ViewerEntry>> EngineParts::viewer_session(std::string_view id) const {
  // Copying the shared pointer under the lock keeps the entry alive for the caller even if another
  // task removes it from the table right afterwards.
  auto entry = viewer_sessions_.with([&](const ViewerSessionTable& table) -> std::shared_ptr<ViewerEntry> {
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  });
  if (!entry) return fail("no such session");
  return entry;
}

asio::awaitable<void> EngineParts::disconnect(std::string id) {
  co_await disconnect_viewer(shared_from_this(), std::move(id));
}

asio::awaitable<Result<void>> EngineParts::set_quality(std::string id, std::string preset) {
  // The lookup result is handed over whole, failure included, so the called function deals with an
  // unknown id. The engine:: prefix is needed in these wrappers: without it the name would find
  // the member function itself.
  co_return co_await engine::set_quality(running_viewer(*this, id), std::move(preset), config().max_fps);
}

asio::awaitable<Result<void>> EngineParts::select_monitor(std::string id, std::uint32_t monitor) {
  co_return co_await engine::select_monitor(running_viewer(*this, id), monitor);
}

asio::awaitable<Result<void>> EngineParts::restart_remote(std::string id) {
  co_return co_await engine::restart_remote(running_viewer(*this, id));
}

asio::awaitable<Result<void>> EngineParts::set_privacy(std::string id, bool on) {
  co_return co_await engine::set_privacy(running_viewer(*this, id), on);
}

Result<void> EngineParts::send_sas(std::string_view id) { return engine::send_sas(id); }

asio::awaitable<Result<void>> EngineParts::chat_send(std::string id, std::string text) {
  // The id may belong to a hosted or to a viewer session, so both tables are asked and neither
  // miss ends the call here. The chat sender is copied out, so no lock is held across the co_await
  // below.
  auto host_chat = host_sessions_.with([&](const HostSessionTable& table) -> HostChatLookup {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return it->second.chat;
  });
  // Looked up in a statement of its own because the call below moves id away, and the order in
  // which arguments are evaluated is not fixed.
  auto viewer = running_viewer(*this, id);
  co_return co_await engine::chat_send(std::move(viewer), std::move(host_chat), *events_, std::move(id),
                                       std::move(text), unix_seconds());
}

Result<void> EngineParts::set_clipboard(std::string_view id, bool on) {
  // Only the entry is needed, not a running session: the flag is an atomic in the entry, so it can
  // be stored without a lock or a switch to the session's executor.
  auto entry = viewer_session(id);
  if (!entry) return fail(entry.error());
  (*entry)->clipboard_sync.store(on);
  return {};
}

void EngineParts::send_input(std::string_view id, session::InputEvent event) {
  ViewerTable table(*this);
  session::viewer_input_task(table, id, std::move(event));
}

Result<std::uint32_t> EngineParts::wake(std::string_view adapter_address) {
  const auto targets = wake_targets();
  return send_wake_packet(adapter_address, targets);
}

std::vector<files::Entry> EngineParts::local_roots() { return engine::local_roots(); }

asio::awaitable<Result<files::Listing>> EngineParts::local_list(std::string path) {
  co_return co_await engine::local_list(std::move(path));
}

// The file operations use the session's connection, so they run on the session's executor.

asio::awaitable<Result<std::vector<files::Entry>>> EngineParts::files_roots(std::string id) {
  // A failed lookup is not returned here but travels into the operation as its argument. The
  // executor has to be taken out first, because the session is moved on the line after it.
  auto session = files_session(*this, id);
  auto executor = executor_of(session);
  auto list = engine::files_roots(std::move(session));
  auto listed = co_await run_on(std::move(executor), std::move(list));
  // Two results are nested: the outer one is empty when the operation gave none, the inner one
  // holds the list or the operation's own error and is returned unchanged.
  if (!listed) co_return fail(std::string(kEngineStopping));
  co_return std::move(*listed);
}

asio::awaitable<Result<files::Listing>> EngineParts::files_list(std::string id, std::string path) {
  // Same order as in files_roots: look up, read the executor, then move the session. The path is
  // taken by value, so it stays valid while the coroutine is suspended.
  auto session = files_session(*this, id);
  auto executor = executor_of(session);
  auto list = engine::files_list(std::move(session), std::move(path));
  auto listed = co_await run_on(std::move(executor), std::move(list));
  if (!listed) co_return fail(std::string(kEngineStopping));
  co_return std::move(*listed);
}

asio::awaitable<Result<std::vector<std::uint64_t>>> EngineParts::transfer_start(std::string id, std::string direction,
                                                                                std::string source, std::string target,
                                                                                std::string conflict) {
  auto session = files_session(*this, id);
  auto executor = executor_of(session);
  auto start = start_transfers(transfers_, std::move(session), std::move(direction), std::move(source),
                               std::move(target), std::move(conflict));
  auto started = co_await run_on(std::move(executor), std::move(start));
  // Only the missing outer result becomes the stopping error; a failure to start the transfers
  // comes back through the inner result.
  if (!started) co_return fail(std::string(kEngineStopping));
  co_return std::move(*started);
}

// These calls go straight to the shared transfer list by transfer id, without a session lookup or
// a switch of executor, unlike transfer_start.
void EngineParts::transfer_pause(std::uint64_t id) { transfers_->pause(id); }
void EngineParts::transfer_resume(std::uint64_t id) { transfers_->resume(id); }
void EngineParts::transfer_cancel(std::uint64_t id) { transfers_->cancel(id); }
void EngineParts::transfers_clear() { transfers_->clear_finished(); }
std::vector<TransferInfo> EngineParts::transfers_list() const { return transfers_->list(); }

// Built afresh on each call from the engine's data folder and secure store, so listing, deleting
// and loading all work on the same place and need no live session.
RecordingsLocation EngineParts::recordings_location() const {
  return engine::recordings_location(data_dir_, secure_store_);
}

std::vector<RecordingInfo> EngineParts::list_recordings() const { return list_recording_infos(recordings_location()); }

Result<void> EngineParts::delete_recording(std::string_view id) {
  return delete_recording_files(recordings_location(), id);
}

asio::awaitable<Result<std::string>> EngineParts::export_recording(std::string id) {
  // The shared pointer keeps the engine alive until the coroutine is done, even if the caller
  // drops its own; the screenshot and recording calls below do the same.
  co_return co_await recording_export(shared_from_this(), std::move(id));
}

Result<std::vector<std::uint8_t>> EngineParts::load_recording(std::string_view id) {
  return open_recording(recordings_location(), id, kPlaybackLimit);
}

asio::awaitable<Result<std::string>> EngineParts::screenshot(std::string id) {
  co_return co_await engine::screenshot(shared_from_this(), std::move(id));
}

asio::awaitable<Result<void>> EngineParts::record_start(std::string id) {
  co_return co_await engine::record_start(shared_from_this(), std::move(id));
}

asio::awaitable<Result<void>> EngineParts::record_stop(std::string id) {
  co_return co_await engine::record_stop(shared_from_this(), std::move(id));
}

}  // namespace tw::engine
