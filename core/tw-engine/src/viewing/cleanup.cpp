#include "control_plane/cp_client.hpp"
#include "engine/engine_parts.hpp"
#include "session_control/session_control.hpp"
#include "transfers/transfers.hpp"
#include "tw/session/viewer.hpp"
#include "viewing/viewing.hpp"

namespace tw::engine {

namespace asio = boost::asio;

asio::awaitable<void> cleanup_session(std::shared_ptr<EngineParts> engine, std::string id, std::string reason,
                                      std::shared_ptr<ViewerEntry> only) {
  auto entry =
      engine->viewer_sessions().with([&](EngineParts::ViewerSessionTable& table) -> std::shared_ptr<ViewerEntry> {
        auto it = table.find(id);
        if (it == table.end()) return nullptr;
        // A newer session under the same id is not this session's to end.
        if (only && it->second != only) return nullptr;
        auto found = std::move(it->second);
        table.erase(it);
        return found;
      });
  if (!entry) co_return;  // another clean-up came first

  // Removing the tap closes the recorder's frame channel; it then finishes the file.
  if (entry->session) session::viewer_stop_recording(entry->session);
  if (auto recorder = entry->recorder_handle.take()) {
    // The recorder queues its own "recording" event; its outcome is not needed here.
    auto join = engine->runtime().blocking->run([&recorder] { return recorder->wait(); });
    (void)co_await std::move(join);
  }
  if (auto sink = engine->frame_sink().get()) sink->on_end(id);
  engine->transfers()->cancel_session(id);
  auto account = engine->account().get();
  auto device = engine->device().get();
  if (entry->host_restarting.load()) (void)engine->commands().try_send(ReconnectRequest{entry->args});
  if (account && device) {
    // The session ends here whatever the service answers; "session-ended" waits for the answer
    // (or the client's time limit) so that the service has heard before the page moves on.
    (void)co_await end_session_on_server(account->cp, account->access_token, id, device->device_id);
  }
  engine->events()->push({event::SessionEnded{id, std::move(reason)}});
}

asio::awaitable<void> disconnect_viewer(std::shared_ptr<EngineParts> engine, std::string id) {
  ViewerLookup session = fail("no such session");
  if (auto entry = engine->viewer_session(id); entry && (*entry)->session) {
    // The host answers Bye with its own; the session's loop may see that before this clean-up runs.
    (*entry)->end_reason.set(std::string(kYouDisconnected));
    session = (*entry)->session;
  }
  std::function<asio::awaitable<void>(std::string)> cleanup = [engine, id](std::string reason) {
    return cleanup_session(engine, id, std::move(reason));
  };
  co_await disconnect(std::move(session), std::move(cleanup));
}

}  // namespace tw::engine
