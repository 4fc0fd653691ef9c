#pragma once
/// The application's commands as one table: name, argument keys with their types in reading
/// order, synchronous or asynchronous, and the body. The dispatcher and the front end's command
/// list (exported as JSON at build time) both come from it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "tw/common/json.hpp"
#include "tw/common/result.hpp"
#include "tw/native/command_args.hpp"

namespace tw::shell {

/// A body's answer: JSON text, or the one error text the page shows.
using Answer = Result<std::string>;
using Task = boost::asio::awaitable<Answer>;

enum class Mode { sync, async };

/// What a synchronous body may touch; lives for the call, on the main thread.
struct Call {
  Application& app;
  AppWindow* window;  ///< the calling window
  AppState& state;
  std::string_view name;
};

/// What an asynchronous body holds while it runs on the runtime. Window requests go through
/// `app.post_to_main`.
struct AsyncCall {
  Application* app;
  std::shared_ptr<AppState> state;
  std::string name;
};

struct ArgSpec {
  std::string_view key;
  std::string_view type;  ///< "text", "u64", "u32", "bool", "PermsIn", "RectIn?", "ConnectArgs", "Offer", "any"
};

using TaskStart = std::function<Task(AsyncCall)>;

/// The most a command message may hold, counted before it is read: strings by their length in
/// UTF-16 units (never more than their UTF-8 bytes) plus a little for every other value and key.
/// Messages are read on the main thread, so a larger one is refused before it costs it time.
inline constexpr std::size_t kArgsLimit = 1 << 20;
/// `save_export` carries a whole export file (up to 20 MiB).
inline constexpr std::size_t kExportArgsLimit = 20 * 1024 * 1024 + 64 * 1024;

struct Command {
  std::string_view name;
  Mode mode = Mode::sync;
  std::size_t args_limit = kArgsLimit;
  std::vector<ArgSpec> args;
  /// Synchronous: reads the arguments and runs the body.
  std::function<Answer(Call&, const json::Value&)> run;
  /// Asynchronous: reads the arguments; the task runs the body with them.
  std::function<Result<TaskStart>(std::string_view name, const json::Value&)> prepare;
};

/// The 49 commands.
std::span<const Command> command_table();
const Command* find_command(std::string_view name);
/// The bound on a message that names `name` (`kArgsLimit` for a name of no command).
std::size_t args_limit(std::string_view name);

/// The table as the front end's check reads it: [{"name","mode","args":[keys],"types":[types]}],
/// argument keys and their types in reading order.
std::string command_table_json();

// ---------------------------------------------------------------------------------------------
// Reading arguments by key, with the exact rejection texts.

inline std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  std::string t = "invalid args `";
  t.append(key).append("` for command `").append(command).append("`: ").append(cause);
  return t;
}

inline std::string missing_key_text(std::string_view key, std::string_view command) {
  std::string t = "command ";
  t.append(command).append(" missing required key ").append(key);
  return t;
}

template <class T>
struct ArgType;

template <>
struct ArgType<std::string> {
  static constexpr std::string_view name = "text";
  static Result<std::string> read(const json::Value& v) { return json::from_value<std::string>(v); }
};
template <>
struct ArgType<std::uint64_t> {
  static constexpr std::string_view name = "u64";
  static Result<std::uint64_t> read(const json::Value& v) { return json::from_value<std::uint64_t>(v); }
};
template <>
struct ArgType<std::uint32_t> {
  static constexpr std::string_view name = "u32";
  static Result<std::uint32_t> read(const json::Value& v) { return json::from_value<std::uint32_t>(v); }
};
template <>
struct ArgType<bool> {
  static constexpr std::string_view name = "bool";
  static Result<bool> read(const json::Value& v) { return json::from_value<bool>(v); }
};
template <>
struct ArgType<native::PermsIn> {
  static constexpr std::string_view name = "PermsIn";
  static Result<native::PermsIn> read(const json::Value& v) { return native::deserialize_perms_in(v); }
};
template <>
struct ArgType<native::ConnectArgs> {
  static constexpr std::string_view name = "ConnectArgs";
  static Result<native::ConnectArgs> read(const json::Value& v) { return native::deserialize_connect_args(v); }
};
template <>
struct ArgType<native::Offer> {
  static constexpr std::string_view name = "Offer";
  static Result<native::Offer> read(const json::Value& v) { return native::deserialize_offer(v); }
};
template <>
struct ArgType<json::Value> {
  static constexpr std::string_view name = "any";
  static Result<json::Value> read(const json::Value& v) { return v; }
};
/// The one optional argument: null and a missing key both give none.
template <>
struct ArgType<std::optional<native::RectIn>> {
  static constexpr std::string_view name = "RectIn?";
  static constexpr bool optional = true;
  static Result<std::optional<native::RectIn>> read(const json::Value& v) {
    if (v.is_null()) return std::optional<native::RectIn>();
    auto r = native::deserialize_rect_in(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<native::RectIn>(*r);
  }
};

template <class T>
concept OptionalArg = requires {
  ArgType<T>::optional;
};

/// Reads one argument of `args` by key.
template <class T>
Result<T> read_arg(std::string_view command, std::string_view key, const json::Value& args) {
  const json::Value* v = args.find(key);
  if (v == nullptr) {
    if constexpr (OptionalArg<T>) return T{};
    return fail(invalid_args_text(key, command, missing_key_text(key, command)));
  }
  auto r = ArgType<T>::read(*v);
  if (!r) return fail(invalid_args_text(key, command, r.error().text()));
  return r;
}

namespace detail {

// Reads the arguments in table order; the first failure is the answer.
template <class... A, std::size_t... I>
Result<std::tuple<A...>> read_args(std::string_view command, const std::array<std::string_view, sizeof...(A)>& keys,
                                   const json::Value& args, std::index_sequence<I...>) {
  [[maybe_unused]] auto unused = std::tie(command, keys, args);
  std::tuple<std::optional<A>...> slots;
  std::optional<Error> error;
  (
      [&] {
        if (error) return;
        auto r = read_arg<A>(command, keys[I], args);
        if (!r) error = r.error();
        else std::get<I>(slots).emplace(std::move(*r));
      }(),
      ...);
  if (error) return std::unexpected(*error);
  return std::tuple<A...>(std::move(*std::get<I>(slots))...);
}

template <class... A>
std::vector<ArgSpec> specs(const std::array<std::string_view, sizeof...(A)>& keys) {
  std::vector<ArgSpec> out;
  std::size_t i = 0;
  ((out.push_back(ArgSpec{keys[i++], ArgType<A>::name})), ...);
  return out;
}

}  // namespace detail

template <class... A>
Command sync_command(std::string_view name, std::array<std::string_view, sizeof...(A)> keys,
                     Answer (*body)(Call&, A...)) {
  Command c;
  c.name = name;
  c.mode = Mode::sync;
  c.args = detail::specs<A...>(keys);
  c.run = [keys, body](Call& call, const json::Value& args) -> Answer {
    auto read = detail::read_args<A...>(call.name, keys, args, std::index_sequence_for<A...>{});
    if (!read) return std::unexpected(read.error());
    return std::apply([&](auto&&... a) { return body(call, std::move(a)...); }, std::move(*read));
  };
  return c;
}

template <class... A>
Command async_command(std::string_view name, std::array<std::string_view, sizeof...(A)> keys,
                      Task (*body)(AsyncCall, A...)) {
  Command c;
  c.name = name;
  c.mode = Mode::async;
  c.args = detail::specs<A...>(keys);
  c.prepare = [keys, body](std::string_view command, const json::Value& args) -> Result<TaskStart> {
    auto read = detail::read_args<A...>(command, keys, args, std::index_sequence_for<A...>{});
    if (!read) return std::unexpected(read.error());
    return TaskStart([body, a = std::make_shared<std::tuple<A...>>(std::move(*read))](AsyncCall call) {
      return std::apply([&](auto... v) { return body(std::move(call), std::move(v)...); }, *a);
    });
  };
  return c;
}

/// The answer of a body whose work has not been built yet.
inline constexpr std::string_view kNotAvailable = "not available yet";

template <class... A>
Task not_available(AsyncCall, A...) {
  co_return fail(std::string(kNotAvailable));
}

template <class... A>
Answer not_available_now(Call&, A...) {
  return fail(std::string(kNotAvailable));
}

}  // namespace tw::shell
