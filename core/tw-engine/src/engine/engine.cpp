// The engine's public face: each operation hands over to the engine's parts.
#include "tw/engine/engine.hpp"

#include "engine/engine_parts.hpp"
#include "tw/session/protocol/messages.hpp"

namespace tw::engine {

namespace asio = boost::asio;

// Hands out a counted reference, so a caller can keep the parts alive after the Engine itself is
// gone.
std::shared_ptr<EngineParts> parts_of(const Engine& engine) { return engine.parts_; }

// `start` passes only parts that were made successfully, so the operations below use `parts_`
// without a null check.
Engine::Engine(std::shared_ptr<EngineParts> parts) : parts_(std::move(parts)) {}

// Gives up this object's reference and stops nothing. The engine's loops hold references of their
// own, so the parts go only after `shutdown` has ended those tasks.
Engine::~Engine() = default;

// A failure of the parts is passed on unchanged, and no Engine exists until they have started.
Result<std::shared_ptr<Engine>> Engine::start(EngineOptions options, RuntimeHandle runtime) {
  auto parts = EngineParts::start(std::move(options), std::move(runtime));
  if (!parts) return std::unexpected(parts.error());
  return std::shared_ptr<Engine>(new Engine(std::move(*parts)));
}

Result<void> Engine::attach_account(std::string_view api_base, std::string access_token, std::string user_id) {
  return parts_->attach_account(api_base, std::move(access_token), std::move(user_id));
}
void Engine::clear_account() { parts_->clear_account(); }
Result<OwnIdentity> Engine::identity() const { return parts_->identity(); }
Result<std::string> Engine::rotate_one_time_password() { return parts_->rotate_one_time_password(); }
void Engine::set_frame_sink(std::shared_ptr<session::FrameSink> sink) { parts_->set_frame_sink(std::move(sink)); }

EngineConfig Engine::config() const { return parts_->config(); }
Result<EngineConfig> Engine::apply_config_patch(const json::Value& patch) { return parts_->apply_config_patch(patch); }
// This is no coroutine itself: it returns the parts' awaitable, and nothing runs until the caller
// awaits it. The same holds for the other operations here that return an awaitable.
asio::awaitable<Result<EngineConfig>> Engine::set_permanent_password(std::string password) {
  return parts_->set_permanent_password(std::move(password));
}

// Polling empties the log, so an event reaches one poll alone; two pollers would split the events
// between them.
std::vector<EngineEvent> Engine::poll_events() { return parts_->poll_events(); }

Result<std::string> Engine::connect(ConnectArgs args) { return parts_->connect(std::move(args)); }
// Operations that are awaited take their strings by value and move them on, because the caller's
// text may be gone when the coroutine runs. Those that finish before they return can take a view.
asio::awaitable<void> Engine::disconnect(std::string id) { return parts_->disconnect(std::move(id)); }
Result<void> Engine::set_clipboard(std::string_view id, bool on) { return parts_->set_clipboard(id, on); }
void Engine::send_input(std::string_view id, session::InputEvent event) { parts_->send_input(id, std::move(event)); }
asio::awaitable<Result<void>> Engine::set_quality(std::string id, std::string preset) {
  return parts_->set_quality(std::move(id), std::move(preset));
}
asio::awaitable<Result<void>> Engine::select_monitor(std::string id, std::uint32_t monitor) {
  return parts_->select_monitor(std::move(id), monitor);
}
asio::awaitable<Result<void>> Engine::restart_remote(std::string id) { return parts_->restart_remote(std::move(id)); }
asio::awaitable<Result<void>> Engine::set_privacy(std::string id, bool on) {
  return parts_->set_privacy(std::move(id), on);
}
// A static call that uses nothing of this engine, so its answer does not depend on attached
// accounts or live sessions.
Result<void> Engine::send_sas(std::string_view id) { return EngineParts::send_sas(id); }
asio::awaitable<Result<void>> Engine::chat_send(std::string id, std::string text) {
  return parts_->chat_send(std::move(id), std::move(text));
}

Result<void> Engine::respond_incoming(std::string_view request, bool accept, Permissions permissions, bool remember) {
  return parts_->respond_incoming(request, accept, permissions, remember);
}
bool Engine::end_host_session(std::string_view id) { return parts_->end_host_session(id); }

Result<std::uint32_t> Engine::wake(std::string_view adapter_address) { return parts_->wake(adapter_address); }

std::vector<files::Entry> Engine::local_roots() { return EngineParts::local_roots(); }
// Browsing this PC goes to static functions and needs no session; `files_roots` and `files_list`
// take a session id because the other PC has to answer.
asio::awaitable<Result<files::Listing>> Engine::local_list(std::string path) {
  return EngineParts::local_list(std::move(path));
}
asio::awaitable<Result<std::vector<files::Entry>>> Engine::files_roots(std::string id) {
  return parts_->files_roots(std::move(id));
}
asio::awaitable<Result<files::Listing>> Engine::files_list(std::string id, std::string path) {
  return parts_->files_list(std::move(id), std::move(path));
}
// Direction and conflict pass through as plain text and are not checked at this level.
asio::awaitable<Result<std::vector<std::uint64_t>>> Engine::transfer_start(std::string id, std::string direction,
                                                                           std::string source, std::string target,
                                                                           std::string conflict) {
  return parts_->transfer_start(std::move(id), std::move(direction), std::move(source), std::move(target),
                                std::move(conflict));
}

// The transfer controls report nothing back. Their effect shows in `transfers_list` and in the
// Transfers events that the table pushes to the event log.
void Engine::transfer_pause(std::uint64_t id) { parts_->transfer_pause(id); }
void Engine::transfer_resume(std::uint64_t id) { parts_->transfer_resume(id); }
void Engine::transfer_cancel(std::uint64_t id) { parts_->transfer_cancel(id); }
void Engine::transfers_clear() { parts_->transfers_clear(); }
std::vector<TransferInfo> Engine::transfers_list() const { return parts_->transfers_list(); }

asio::awaitable<Result<std::string>> Engine::screenshot(std::string id) { return parts_->screenshot(std::move(id)); }
asio::awaitable<Result<void>> Engine::record_start(std::string id) { return parts_->record_start(std::move(id)); }
asio::awaitable<Result<void>> Engine::record_stop(std::string id) { return parts_->record_stop(std::move(id)); }
std::vector<RecordingInfo> Engine::list_recordings() const { return parts_->list_recordings(); }
Result<void> Engine::delete_recording(std::string_view id) { return parts_->delete_recording(id); }
asio::awaitable<Result<std::string>> Engine::export_recording(std::string id) {
  return parts_->export_recording(std::move(id));
}
// Returns the whole recording in memory and blocks until it is there, unlike `export_recording`,
// which is awaited; call it from a thread that may wait.
Result<std::vector<std::uint8_t>> Engine::load_recording(std::string_view id) { return parts_->load_recording(id); }

// The parts' coroutine works through a plain `this`, so keep the Engine, or a reference from
// `parts_of`, until the wait is over.
asio::awaitable<void> Engine::shutdown() { return parts_->shutdown(); }

}  // namespace tw::engine
