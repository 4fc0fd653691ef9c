/*
 * Gives tests direct access to an engine's internal state: they can place or remove session
 * entries and read counts, account details, the one-time password and the recordings folder.
 * Everything goes through parts_of, and the session tables are touched only inside callbacks
 * passed to their with function.
 */
#include "tw/engine/testing/sessions.hpp"

#include "engine/engine_parts.hpp"

namespace tw::engine::testing {

// An entry already stored under this id is replaced. Only the session pointer is filled in; the
// entry's other members keep their initial values.
void add_viewer_session(Engine& engine, std::string id, std::shared_ptr<session::ViewerSession> session) {
  auto entry = std::make_shared<ViewerEntry>();
  entry->session = std::move(session);
  parts_of(engine)->viewer_sessions().with(
      [&](EngineParts::ViewerSessionTable& table) { table[std::move(id)] = std::move(entry); });
}

void add_host_session(Engine& engine, std::string id, async::Sender<std::string> chat) {
  parts_of(engine)->host_sessions().with([&](EngineParts::HostSessionTable& table) {
    // The entry gets a callback that does nothing and a null last member, so only its chat sender
    // is real. An existing id is overwritten.
    table.insert_or_assign(std::move(id), HostSessionEntry{[] {}, std::move(chat), nullptr});
  });
}

void remove_host_session(Engine& engine, std::string_view id) {
  parts_of(engine)->host_sessions().with([&](EngineParts::HostSessionTable& table) {
    // An unknown id is ignored, so a test may remove the same session twice.
    if (auto it = table.find(id); it != table.end()) table.erase(it);
  });
}

std::size_t viewer_session_count(Engine& engine) {
  return parts_of(engine)->viewer_sessions().with(
      [](const EngineParts::ViewerSessionTable& table) { return table.size(); });
}

std::size_t host_session_count(Engine& engine) {
  return parts_of(engine)->host_sessions().with(
      [](const EngineParts::HostSessionTable& table) { return table.size(); });
}

// Empty when no account is present, which lets a test tell "signed out" from an account with an
// empty id.
std::optional<std::string> signed_in_user(Engine& engine) {
  auto account = parts_of(engine)->account().get();
  if (!account) return std::nullopt;
  return account->user_id;
}

std::optional<std::string> access_token(Engine& engine) {
  auto account = parts_of(engine)->account().get();
  if (!account) return std::nullopt;
  return account->access_token;
}

std::optional<std::string> service_address(Engine& engine) {
  auto account = parts_of(engine)->account().get();
  if (!account) return std::nullopt;
  return account->cp.base();
}

std::string one_time_password(Engine& engine) { return parts_of(engine)->one_time_password(); }

std::filesystem::path recordings_folder(Engine& engine) { return parts_of(engine)->recordings_location().folder; }

}  // namespace tw::engine::testing
