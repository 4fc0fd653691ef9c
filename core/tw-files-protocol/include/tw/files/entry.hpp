#pragma once
/// Listing entries as the host sends them and the front end shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::files {

enum class EntryKind : std::uint8_t { drive, dir, file };

/// One entry of a listing or of the roots.
struct Entry {
  std::string name;
  std::string path;
  EntryKind kind = EntryKind::file;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

/// One folder's listing.
struct Listing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<Entry> entries;
  bool truncated = false;

  friend bool operator==(const Listing&, const Listing&) = default;
};

/// The front end's forms: an array of entries, and a listing ("parent" null at a root).
std::string serialize_entry_ui(const std::vector<Entry>& entries);
std::string serialize_listing_ui(const Listing& listing);

}  // namespace tw::files
