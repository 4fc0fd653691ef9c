// The command table: every command of the list (command_list.hpp) bound to its body.

#include <algorithm>

#include "shell/async_commands.hpp"
#include "shell/command_list.hpp"
#include "shell/command_table.hpp"
#include "shell/sync_commands.hpp"

namespace tw::shell {
namespace {

// Takes the table by value, so the temporary from build_table is moved in, changed in place and
// moved out again. Rows other than save_export keep the limit they were built with.
std::vector<Command> with_args_limits(std::vector<Command> table) {
  for (auto& c : table)
    if (c.name == "save_export") c.args_limit = kExportArgsLimit;
  return table;
}

std::vector<Command> build_table() {
  // Each row of the list expands to one call, its mode pasted in front of _command: a row marked
  // sync becomes sync_command("name", {arguments}, &body). A new mode word therefore needs a
  // function of that name.
  return {
#define TW_ROW(mode, name, body, ...) mode##_command(#name, {__VA_ARGS__}, &body),
      TW_SHELL_COMMANDS(TW_ROW)
#undef TW_ROW
  };
}

}  // namespace

std::span<const Command> command_table() {
  // Built once, on the first call, and never changed, so the spans and the pointers from
  // find_command stay valid afterwards.
  static const std::vector<Command> table = with_args_limits(build_table());
  return table;
}

const Command* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

std::size_t args_limit(std::string_view name) {
  const Command* c = find_command(name);
  // An unknown name gets the general limit instead of an error.
  return c != nullptr ? c->args_limit : kArgsLimit;
}

std::string command_table_json() {
  std::string out = "[";
  bool first = true;
  for (const auto& c : command_table()) {
    if (!first) out += ',';
    first = false;
    // Two parallel arrays: types[i] describes keys[i].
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
