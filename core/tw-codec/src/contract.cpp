/*
 * Writes the message to stderr, then aborts without running destructors.
 */
#include "contract.hpp"

#include <cstdio>
#include <cstdlib>

namespace tw::codec::detail {

void contract_violation(std::string_view message) {
  // The view may lack a terminating null, hence the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tw::codec::detail
