#include "tw/engine/engine.hpp"
#include "tw/engine/viewing.hpp"

namespace tw::engine {

boost::asio::awaitable<void> reconnect_task(std::shared_ptr<Engine> engine, ReconnectRequest request) {
  engine->events()->push({event::ReconnectFailed{request.args.remote_id}});
  co_return;
}

}  // namespace tw::engine
