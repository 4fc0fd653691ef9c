#pragma once
/// The six permissions of a session as the engine's records carry them.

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

}  // namespace tw::engine
