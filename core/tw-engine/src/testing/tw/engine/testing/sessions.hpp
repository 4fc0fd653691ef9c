#pragma once
// What the tests of the shell see of an engine's parts, and sessions listed in its tables by hand
// for the tests of the commands that act on them (the session flows that list them for real are
// tested with the engine itself).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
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
/// The hosted sessions listed now.
std::size_t host_session_count(Engine& engine);

/// The user id of the attached account; none while signed out.
std::optional<std::string> signed_in_user(Engine& engine);
/// The attached account's access token; none while signed out.
std::optional<std::string> access_token(Engine& engine);
/// The service address the attached account's client uses; none while signed out.
std::optional<std::string> service_address(Engine& engine);
/// The current one-time password.
std::string one_time_password(Engine& engine);
/// Where the engine keeps its recordings.
std::filesystem::path recordings_folder(Engine& engine);

}  // namespace tw::engine::testing
