#include "shell/access_table.hpp"

#include <algorithm>

namespace tw::shell {
namespace {

// The layer commands the page may call. Every other one the layer has (minimize, close, hide,
// show, resize dragging, the setters, exit) stays refused: the page changes window state only
// through the application's window commands.
constexpr std::string_view kGranted[] = {
    "app:name",
    "app:version",
    "app:identifier",
    "window:title",
    "window:inner_size",
    "window:outer_size",
    "window:scale_factor",
    "window:is_maximized",
    "window:is_minimized",
    "window:is_focused",
    "window:is_visible",
    "window:is_decorated",
    "window:is_resizable",
    "window:start_dragging",
    "window:toggle_maximize",
};

bool matches(const std::vector<CommandGrant>& grants, const Caller& caller) {
  return std::any_of(grants.begin(), grants.end(), [&](const CommandGrant& g) {
    return g.context == caller.context &&
           std::find(g.windows.begin(), g.windows.end(), caller.window) != g.windows.end();
  });
}

}  // namespace

bool is_layer_command(std::string_view name) { return name.find(':') != std::string_view::npos; }

AccessTable default_access_table() {
  AccessTable t;
  for (auto name : kGranted) t.allowed[std::string(name)] = {CommandGrant{PageContext::local, {"main"}}};
  return t;
}

bool allows_layer_command(const AccessTable& table, std::string_view command, const Caller& caller) {
  if (auto d = table.denied.find(command); d != table.denied.end() && matches(d->second, caller)) return false;
  auto a = table.allowed.find(command);
  return a != table.allowed.end() && matches(a->second, caller);
}

bool allows_app_command(const AccessTable& table, std::string_view command, const Caller& caller) {
  if (caller.context != PageContext::local) return false;
  if (!table.check_app_commands) return true;
  return allows_layer_command(table, command, caller);
}

std::string refused_text(std::string_view command) { return "Command " + std::string(command) + " not allowed"; }

}  // namespace tw::shell
