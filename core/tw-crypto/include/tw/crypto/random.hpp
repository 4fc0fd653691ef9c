#pragma once
/// Short random codes that a person reads off one screen and types on another.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tw/common/result.hpp"

namespace tw::crypto {

/// 55 characters: no 0, 1, I, O, i, l or o. The order fixes which character an index gives.
inline constexpr std::string_view kCodeAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(kCodeAlphabet.size() == 55);

/// Fills the buffer from the operating system's cryptographic source.
Result<void> os_random(std::span<std::uint8_t> out);

/// A code of `length` characters, each drawn uniformly and independently. Fails only when the
/// system's random source fails; never returns a weaker code.
Result<std::string> random_code(std::size_t length);

/// The same draw over a given 8-byte source (tests supply exact draws).
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;
Result<std::string> random_code_with(std::size_t length, const RandomSource& source);

}  // namespace tw::crypto
