#include <algorithm>

#include "tw/engine/engine.hpp"
#include "tw/engine/viewing.hpp"

namespace tw::engine {

namespace asio = boost::asio;

namespace {

bool is_remote_id(std::string_view id) {
  return id.size() == 9 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

asio::awaitable<std::expected<void, ConnectError>> connect_to_device(std::shared_ptr<Engine> engine, ConnectArgs args) {
  const bool signed_in = engine->account().with([](const std::optional<Account>& a) { return a.has_value(); });
  if (!signed_in) co_return std::unexpected(ConnectError{"error", "You are signed out."});
  const bool signaling_up = engine->signaling().with([](const auto& handle) { return handle != nullptr; });
  if (!signaling_up) co_return std::unexpected(ConnectError{"offline", "Not connected to the Tarnwick service."});
  if (!is_remote_id(args.remote_id)) co_return std::unexpected(ConnectError{"error", "A remote ID has 9 digits."});
  co_return std::unexpected(ConnectError{"error", "connecting to other devices is not available yet"});
}

asio::awaitable<void> run_connect(std::shared_ptr<Engine> engine, ConnectArgs args, std::string request) {
  auto connect = connect_to_device(engine, std::move(args));
  auto outcome = co_await std::move(connect);
  if (!outcome)
    engine->events()->push({event::ConnectFailed{std::move(request), outcome.error().code, outcome.error().message}});
}

}  // namespace tw::engine
