#include "tw/engine/signaling.hpp"

#include "tw/engine/engine.hpp"

namespace tw::engine {

boost::asio::awaitable<void> signaling_loop(std::shared_ptr<Engine> engine) {
  while (!engine->shutting_down()) {
    // Listening before looking at the account, so a change in between is not missed.
    const auto ticket = engine->account_changed().listen();
    auto changed = engine->account_changed().wait(ticket);
    co_await std::move(changed);
  }
}

}  // namespace tw::engine
