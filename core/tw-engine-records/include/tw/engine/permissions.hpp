#pragma once
/// The six permissions of a session as the engine's records carry them: the session protocol's
/// own type and JSON form.

#include "tw/session/protocol/permissions.hpp"

namespace tw::engine {

using session::Permissions;

}  // namespace tw::engine
