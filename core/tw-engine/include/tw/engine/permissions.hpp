#pragma once
/// The six permissions of a session as the engine's records carry them.

#include "tw/common/json.hpp"

namespace tw::engine {

/// True grants that capability to the viewer. Member order is the order of every JSON form.
struct Permissions {
  bool screen = false;
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool audio = false;
  bool restart = false;

  friend bool operator==(const Permissions&, const Permissions&) = default;
};

// The JSON forms, also for use inside other records.

constexpr auto json_type(json::Tag<Permissions>) {
  using json::field;
  return json::record<Permissions>("Permissions", field("screen", &Permissions::screen),
                                   field("input", &Permissions::input), field("clipboard", &Permissions::clipboard),
                                   field("files", &Permissions::files), field("audio", &Permissions::audio),
                                   field("restart", &Permissions::restart));
}

}  // namespace tw::engine
