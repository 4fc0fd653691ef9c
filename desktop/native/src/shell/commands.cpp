// The command table: every command the page may call, in one place. A body that another part of
// the program provides is registered by replacing `not_available` in its row.

#include <algorithm>

#include "shell/async_commands.hpp"
#include "shell/command_table.hpp"
#include "shell/sync_commands.hpp"

namespace tw::shell {
namespace {

using native::ConnectArgs;
using native::Offer;
using native::PermsIn;
using native::RectIn;
using U64 = std::uint64_t;
using U32 = std::uint32_t;

Command with_args_limit(Command c, std::size_t limit) {
  c.args_limit = limit;
  return c;
}

std::vector<Command> build_table() {
  return {
      sync_command("app_info", {}, &app_info),
      sync_command("window_minimize", {}, &window_minimize),
      sync_command("window_toggle_maximize", {}, &window_toggle_maximize),
      sync_command("window_close", {}, &window_close),
      sync_command("config_get", {}, &config_get),
      sync_command("config_set", {"patch"}, &config_set),
      async_command("config_set_password", {"password"}, &config_set_password),
      sync_command("secure_get", {"key"}, &secure_get),
      sync_command("secure_set", {"key", "value"}, &secure_set),
      sync_command("secure_remove", {"key"}, &secure_remove),
      sync_command("engine_identity", {}, &engine_identity),
      sync_command("engine_rotate_otp", {}, &engine_rotate_otp),
      sync_command("engine_attach_account", {"apiBase", "accessToken", "userId"}, &engine_attach_account),
      sync_command("engine_clear_account", {}, &engine_clear_account),
      sync_command("engine_connect", {"args"}, &engine_connect),
      async_command("engine_disconnect", {"id"}, &engine_disconnect),
      sync_command("engine_poll_events", {}, &engine_poll_events),
      sync_command("engine_respond_incoming", {"request", "accept", "permissions", "remember"},
                   &engine_respond_incoming),
      sync_command("engine_end_host_session", {"id"}, &engine_end_host_session),
      sync_command("engine_set_clipboard", {"id", "on"}, &engine_set_clipboard),
      async_command("engine_set_quality", {"id", "preset"}, &engine_set_quality),
      async_command("engine_select_monitor", {"id", "monitor"}, &engine_select_monitor),
      async_command("engine_chat_send", {"id", "text"}, &engine_chat_send),
      async_command("engine_send_sas", {"id"}, &engine_send_sas),
      async_command("engine_screenshot", {"id"}, &engine_screenshot),
      async_command("engine_record_start", {"id"}, &engine_record_start),
      async_command("engine_record_stop", {"id"}, &engine_record_stop),
      async_command("engine_set_privacy", {"id", "on"}, &engine_set_privacy),
      async_command("engine_restart_remote", {"id"}, &engine_restart_remote),
      sync_command("engine_wake", {"mac"}, &engine_wake),
      async_command("files_roots", {"id"}, &files_roots),
      async_command("files_list", {"id", "path"}, &files_list),
      async_command("local_roots", {}, &local_roots),
      async_command("local_list", {"path"}, &local_list),
      async_command("transfer_start", {"id", "direction", "source", "target", "conflict"}, &transfer_start),
      sync_command("transfer_pause", {"id"}, &transfer_pause),
      sync_command("transfer_resume", {"id"}, &transfer_resume),
      sync_command("transfer_cancel", {"id"}, &transfer_cancel),
      sync_command("transfers_clear", {}, &transfers_clear),
      sync_command("transfers_list", {}, &transfers_list),
      sync_command("surface_set", {"id", "rect"}, &surface_set),
      sync_command("recordings_list", {}, &recordings_list),
      sync_command("recording_delete", {"id"}, &recording_delete),
      async_command("recording_export", {"id"}, &recording_export),
      sync_command("recording_release", {}, &recording_release),
      sync_command("open_external", {"url"}, &open_external_command),
      with_args_limit(sync_command("save_export", {"name", "content"}, &save_export_command), kExportArgsLimit),
      async_command("update_install", {"offer"}, &update_install),
      sync_command("update_last_result", {}, &update_last_result),
  };
}

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

const Command* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

std::size_t args_limit(std::string_view name) {
  const Command* c = find_command(name);
  return c != nullptr ? c->args_limit : kArgsLimit;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  std::string t = "invalid args `";
  t.append(key).append("` for command `").append(command).append("`: ").append(cause);
  return t;
}

std::string missing_key_text(std::string_view key, std::string_view command) {
  std::string t = "command ";
  t.append(command).append(" missing required key ").append(key);
  return t;
}

std::string command_table_json() {
  std::string out = "[";
  bool first = true;
  for (const auto& c : command_table()) {
    if (!first) out += ',';
    first = false;
    std::vector<std::string> keys, types;
    for (const auto& a : c.args) {
      keys.emplace_back(a.key);
      types.emplace_back(a.type);
    }
    out += "{\"name\":" + json::to_text(std::string(c.name)) + ",\"mode\":\"" +
           (c.mode == Mode::sync ? "sync" : "async") + "\",\"args\":" + json::to_text(keys) +
           ",\"types\":" + json::to_text(types) + "}";
  }
  out += "]";
  return out;
}

}  // namespace tw::shell
