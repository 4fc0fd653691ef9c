#pragma once
/// The signaling connection to the service, kept while an account is attached.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tw::engine {

class Engine;

/// Runs until the engine shuts down, waking whenever the account is attached or cleared.
boost::asio::awaitable<void> signaling_loop(std::shared_ptr<Engine> engine);

}  // namespace tw::engine
