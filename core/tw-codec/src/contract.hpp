#pragma once
// Broken preconditions are programming errors: report and stop rather than read out of bounds.

#include <string_view>

namespace tw::codec::detail {

[[noreturn]] void contract_violation(std::string_view message);

inline void require(bool condition, std::string_view message) {
  if (!condition) [[unlikely]]
    contract_violation(message);
}

}  // namespace tw::codec::detail
