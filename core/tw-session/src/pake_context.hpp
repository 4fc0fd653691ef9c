#pragma once
// What both ends bind their password exchange to.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tw/common/result.hpp"
#include "tw/transport/session.hpp"

namespace tw::session::detail {

/// The connection's channel binding, then the session id: host and viewer must build the same
/// bytes, so that an exchange cannot be relayed into another connection or session.
inline Result<std::vector<std::uint8_t>> pake_context(const transport::Connection& connection,
                                                      std::string_view session_id) {
  auto binding = transport::export_channel_binding(connection);
  if (!binding) return std::unexpected(binding.error());
  std::vector<std::uint8_t> context(binding->begin(), binding->end());
  context.insert(context.end(), session_id.begin(), session_id.end());
  return context;
}

}  // namespace tw::session::detail
