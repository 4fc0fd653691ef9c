// The page's side of a command: its message read as the bridge reads it, and its arguments read
// by key with the table's own readers and records. Input: a command name, a line feed, and the
// arguments' JSON text; the whole input is also read as a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "shell/async_commands.hpp"
#include "shell/command_list.hpp"
#include "shell/command_table.hpp"
#include "shell/sync_commands.hpp"
#include "tw/common/json.hpp"
#include "tw/native/frontend_records.hpp"
#include "tw/native/page_message.hpp"

namespace {

using namespace tw;

// What the writer makes of a text must read back as that text.
void round_trip(const std::string& text) {
  const std::string written = native::serialize_last_update_result(native::LastUpdateResult{text, 0});
  auto back = json::parse(written);
  if (!back || !back->find("version") || !back->find("version")->as_string() ||
      *back->find("version")->as_string() != text) {
    std::abort();
  }
}

template <class T>
void check(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) round_trip(value);
}

// Reads the arguments as the table's row does, taking the types from the body's declaration
// (the body itself is never called, nor linked).
template <class R, class Context, class... A>
void read_as_row(std::string_view name, const std::array<std::string_view, sizeof...(A)>& keys, const json::Value& args,
                 R (*)(Context, A...)) {
  auto read = shell::detail::read_args<A...>(name, keys, args, std::index_sequence_for<A...>{});
  if (!read) {
    if (read.error().text().empty()) std::abort();  // every refusal says why
    return;
  }
  std::apply([](const auto&... a) { (check(a), ...); }, *read);
}

bool read_for(std::string_view name, const json::Value& args) {
  bool known = false;
#define TW_READ(mode, command, body, ...)                                                     \
  if (name.empty() || name == #command) {                                                     \
    known = known || name == #command;                                                        \
    read_as_row(#command, {__VA_ARGS__}, args, static_cast<decltype(&shell::body)>(nullptr)); \
  }
  TW_SHELL_COMMANDS(TW_READ)
#undef TW_READ
  return known;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto call = native::read_page_call(input); call) (void)read_for(call->name, call->args);
  const auto cut = input.find('\n');
  if (cut == std::string_view::npos) return 0;
  const std::string_view name = input.substr(0, cut);
  auto args = json::parse(input.substr(cut + 1));
  if (!args) return 0;
  // A name of no command: every row reads the arguments.
  if (!read_for(name, *args)) (void)read_for("", *args);
  return 0;
}
