#pragma once
/// One host monitor: the session protocol's own record, which the capturer lists.

#include "tw/session/protocol/monitor.hpp"

namespace tw::capture {

using session::MonitorInfo;

}  // namespace tw::capture
