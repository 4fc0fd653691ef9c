#pragma once
/// Errors from the operating system, in its own words.

#include <string>
#include <string_view>

#include "tw/common/result.hpp"

namespace tw::common {

/// The system's text for error number `error_number` ("No such file or directory").
std::string os_error_text(int error_number);

/// An error with the system's text for `error_number`, after "`what`: " when `what` is given.
Error os_error(int error_number, std::string_view what = {});

}  // namespace tw::common
