#pragma once
/// Records the engine's operations take from and give to the front end's commands.

#include <optional>
#include <string>

#include "tw/common/json.hpp"

namespace tw::engine {

/// Which PC to connect to, how, and with which password.
struct ConnectArgs {
  std::string remote_id;
  std::string mode;
  /// None when absent or null; an empty text is a password of length 0.
  std::optional<std::string> password;

  /// Only exactly "view" watches; every other mode is full control.
  bool view_only() const { return mode == "view"; }

  friend bool operator==(const ConnectArgs&, const ConnectArgs&) = default;
};

/// This PC as the engine sees it.
struct OwnIdentity {
  std::optional<std::string> device_id;
  std::optional<std::string> public_id;
  std::string fingerprint;
  std::string name;
  std::string os;
  std::string one_time_password;
  bool hosting = false;
  bool unattended = false;

  friend bool operator==(const OwnIdentity&, const OwnIdentity&) = default;
};

// The password may be left out of the object form; the array form always holds it (maybe null).
constexpr auto json_type(json::Tag<ConnectArgs>) {
  using json::field;
  return json::record<ConnectArgs>("ConnectArgs", field("remote_id", &ConnectArgs::remote_id),
                                   field("mode", &ConnectArgs::mode),
                                   field("password", &ConnectArgs::password).secret());
}

constexpr auto json_type(json::Tag<OwnIdentity>) {
  using json::field;
  using I = OwnIdentity;
  return json::record<I>("OwnIdentity", field("device_id", &I::device_id), field("public_id", &I::public_id),
                         field("fingerprint", &I::fingerprint), field("name", &I::name), field("os", &I::os),
                         field("one_time_password", &I::one_time_password), field("hosting", &I::hosting),
                         field("unattended", &I::unattended));
}

}  // namespace tw::engine
