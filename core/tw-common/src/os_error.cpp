/*
 * Turns an errno value into an Error carrying the generic category's message, with what added as
 * context unless empty.
 */
#include "tw/common/os_error.hpp"

#include <system_error>

namespace tw::common {

std::string os_error_text(int error_number) { return std::generic_category().message(error_number); }

Error os_error(int error_number, std::string_view what) {
  Error cause(os_error_text(error_number));
  return what.empty() ? cause : cause.context(what);
}

}  // namespace tw::common
