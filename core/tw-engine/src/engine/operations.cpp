// The engine operations the front end's commands call that belong to no larger flow.

#include <array>

#include "tw/common/encoding.hpp"
#include "tw/crypto/random.hpp"
#include "tw/engine/engine.hpp"
#include "tw/engine/transfers.hpp"
#include "tw/engine/viewing.hpp"
#include "tw/engine/wake.hpp"
#include "tw/engine/recording_commands.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/viewer.hpp"

namespace tw::engine {

namespace {

// The session library's input path looks sessions up through this view of the engine's table.
class ViewerTable final : public session::ViewerSessions {
public:
  explicit ViewerTable(const Engine& engine) : engine_(engine) {}
  Result<std::shared_ptr<session::ViewerSession>> viewer_session(std::string_view id) override {
    auto entry = engine_.viewer_session(id);
    if (!entry) return fail(entry.error());
    return (*entry)->session;
  }

private:
  const Engine& engine_;
};

}  // namespace

Result<std::string> Engine::connect(ConnectArgs args) {
  std::array<std::uint8_t, 12> bytes{};
  if (auto random = crypto::os_random(bytes); !random) return fail(random.error());
  std::string request = common::base64url_encode(bytes);
  spawn(run_connect(shared_from_this(), std::move(args), request));
  return request;
}

Result<void> Engine::respond_incoming(std::string_view request, bool accept, Permissions permissions, bool remember) {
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

bool Engine::end_host_session(std::string_view id) {
  return host_sessions_.with([&](HostSessionTable& table) {
    auto it = table.find(id);
    if (it == table.end()) return false;
    if (it->second.kill_switch) it->second.kill_switch();  // only starts closing; never waits
    return true;
  });
}

Result<std::shared_ptr<ViewerEntry>> Engine::viewer_session(std::string_view id) const {
  auto entry = viewer_sessions_.with([&](const ViewerSessionTable& table) -> std::shared_ptr<ViewerEntry> {
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  });
  if (!entry) return fail("no such session");
  return entry;
}

Result<void> Engine::set_clipboard(std::string_view id, bool on) {
  auto entry = viewer_session(id);
  if (!entry) return fail(entry.error());
  (*entry)->clipboard_sync.store(on);
  return {};
}

void Engine::send_input(std::string_view id, session::InputEvent event) {
  ViewerTable table(*this);
  session::viewer_input_task(table, id, std::move(event));
}

Result<std::uint32_t> Engine::wake(std::string_view adapter_address) {
  const auto targets = wake_targets();
  return send_wake_packet(adapter_address, targets);
}

void Engine::transfer_pause(std::uint64_t id) { transfers_->pause(id); }
void Engine::transfer_resume(std::uint64_t id) { transfers_->resume(id); }
void Engine::transfer_cancel(std::uint64_t id) { transfers_->cancel(id); }
void Engine::transfers_clear() { transfers_->clear_finished(); }
std::vector<TransferInfo> Engine::transfers_list() const { return transfers_->list(); }

RecordingsLocation Engine::recordings_location() const {
  return engine::recordings_location(data_dir_, secure_store_);
}

std::vector<RecordingInfo> Engine::list_recordings() const { return list_recording_infos(recordings_location()); }

Result<void> Engine::delete_recording(std::string_view id) { return delete_recording_files(recordings_location(), id); }

Result<std::string> Engine::export_recording(std::string_view id) {
  auto path = export_recording_file(recordings_location(), id, platform_->recordings_dir());
  if (!path) return fail(path.error());
  return path_text(*path);
}

Result<std::vector<std::uint8_t>> Engine::load_recording(std::string_view id) {
  return open_recording(recordings_location(), id, kPlaybackLimit);
}

}  // namespace tw::engine
