#pragma once
/// The standard duration form of texts: "29.9998766s", "412.5ms", "3µs", "0ns".

#include <chrono>
#include <string>

namespace tw::common {

/// Seconds with up to nine decimals (trailing zeros dropped) when at least one second; otherwise
/// the largest of ms, µs and ns that keeps an integral part above zero.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace tw::common
