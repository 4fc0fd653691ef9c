#pragma once
// Sessions listed in an engine's tables by hand, for the tests of the commands that act on them
// (the session flows that list them for real are tested with the engine itself).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tw/common/async/channel.hpp"

namespace tw::session {
class ViewerSession;
}

namespace tw::engine {
class Engine;
}

namespace tw::engine::testing {

/// Lists `session` as the running viewer session `id`, as a connect does once its session runs
/// (the session's own loops are the caller's).
void add_viewer_session(Engine& engine, std::string id, std::shared_ptr<session::ViewerSession> session);

/// Lists a session hosted here under `id` whose host user's chat goes to `chat`.
void add_host_session(Engine& engine, std::string id, async::Sender<std::string> chat);

/// Takes the hosted session `id` off the list, as its end does.
void remove_host_session(Engine& engine, std::string_view id);

/// The viewer sessions listed now.
std::size_t viewer_session_count(Engine& engine);

}  // namespace tw::engine::testing
