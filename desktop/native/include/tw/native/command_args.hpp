#pragma once
/// The record arguments of the front end's commands, read from their parsed JSON values.

#include <cstdint>
#include <optional>
#include <string>

#include "tw/common/json_value.hpp"
#include "tw/common/result.hpp"
#include "tw/engine/command_records.hpp"
#include "tw/session/protocol/permissions.hpp"

namespace tw::native {

/// The rights granted when accepting an incoming request: the session's six permissions, read
/// under the record's own name ("struct PermsIn" in error texts).
struct PermsIn : session::Permissions {};

/// Where the video surface lies over the page, in CSS pixels.
struct RectIn {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  double dpr = 1;
  bool fit = true;

  friend bool operator==(const RectIn&, const RectIn&) = default;
};

/// Which PC to connect to, how, and with which password.
using engine::ConnectArgs;

/// An update offer to download, check and install.
struct Offer {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string signature;

  friend bool operator==(const Offer&, const Offer&) = default;
};

Result<PermsIn> deserialize_perms_in(const json::Value& value);
Result<RectIn> deserialize_rect_in(const json::Value& value);
Result<ConnectArgs> deserialize_connect_args(const json::Value& value);
Result<Offer> deserialize_offer(const json::Value& value);

}  // namespace tw::native
