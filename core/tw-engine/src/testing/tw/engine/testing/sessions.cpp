#include "tw/engine/testing/sessions.hpp"

#include "tw/engine/engine.hpp"

namespace tw::engine::testing {

void add_viewer_session(Engine& engine, std::string id, std::shared_ptr<session::ViewerSession> session) {
  auto entry = std::make_shared<ViewerEntry>();
  entry->session = std::move(session);
  engine.viewer_sessions().with([&](Engine::ViewerSessionTable& table) { table[std::move(id)] = std::move(entry); });
}

void add_host_session(Engine& engine, std::string id, async::Sender<std::string> chat) {
  engine.host_sessions().with([&](Engine::HostSessionTable& table) {
    table.insert_or_assign(std::move(id), HostSessionEntry{[] {}, std::move(chat), nullptr});
  });
}

void remove_host_session(Engine& engine, std::string_view id) {
  engine.host_sessions().with([&](Engine::HostSessionTable& table) {
    if (auto it = table.find(id); it != table.end()) table.erase(it);
  });
}

std::size_t viewer_session_count(Engine& engine) {
  return engine.viewer_sessions().with(
      [](const Engine::ViewerSessionTable& table) { return table.size(); });
}

}  // namespace tw::engine::testing
