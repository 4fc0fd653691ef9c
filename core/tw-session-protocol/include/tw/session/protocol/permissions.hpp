#pragma once
/// The six permissions of a session and their JSON form, shared by every record that carries them
/// (the control messages, the settings, the session records, the front end's arguments).

#include <tuple>

#include "tw/common/json.hpp"

namespace tw::session {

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

/// The six members in wire order, for the field table of `P`: `Permissions` or a record that
/// derives from it and only names itself apart in error texts.
template <class P = Permissions>
constexpr auto permission_fields() {
  using json::field;
  return std::tuple{field("screen", &P::screen), field("input", &P::input), field("clipboard", &P::clipboard),
                    field("files", &P::files),   field("audio", &P::audio), field("restart", &P::restart)};
}

constexpr auto json_type(json::Tag<Permissions>) {
  return std::apply([](auto... f) { return json::record<Permissions>("Permissions", f...); }, permission_fields());
}

}  // namespace tw::session
