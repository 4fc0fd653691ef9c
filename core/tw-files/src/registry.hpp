#pragma once
// Targets that a transfer of this process is writing right now. Two transfers into one partial
// file would interleave their bytes and both report success; a reservation keeps them apart
// within the process, an advisory lock on the partial file across processes.

#include <string>

#include "tw/files/fs.hpp"

namespace tw::files::detail {

class Reservation {
public:
  Reservation() = default;
  explicit Reservation(std::string key) : key_(std::move(key)) {}
  Reservation(Reservation&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
  Reservation& operator=(Reservation&& o) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();
  bool held() const noexcept { return !key_.empty(); }

private:
  std::string key_;
};

/// Reserves the target path for one transfer; an empty reservation when another holds it.
Reservation reserve_target(const std::string& target);

/// Whether a transfer of this process holds the target.
bool target_reserved(const std::string& target);

/// The key under which a target is reserved: its folder's identity (the same whatever path or link
/// leads to the folder; one metadata read instead of resolving every component), and the name.
std::string target_key(const Metadata& folder, const std::string& name);

}  // namespace tw::files::detail
