/*
 * Keeps the reserved keys in one process-wide set behind one mutex. reserve_target inserts a key,
 * and the Reservation holding it erases it on destruction.
 */
#include "registry.hpp"

#include <mutex>
#include <set>

namespace tw::files::detail {

namespace {
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& registry() {
  static std::set<std::string> s;
  return s;
}
}  // namespace

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // Takes the current key and releases it when this block ends. Without the self-test above,
    // assigning an object to itself would give up its own key.
    Reservation old(std::move(*this));
    key_ = std::move(o.key_);
    o.key_.clear();
  }
  return *this;
}

Reservation::~Reservation() {
  if (key_.empty()) return;
  std::lock_guard lock(registry_mutex());
  registry().erase(key_);
}

Reservation reserve_target(const std::string& target) {
  std::lock_guard lock(registry_mutex());
  if (!registry().insert(target).second) return {};
  return Reservation(target);
}

bool target_reserved(const std::string& target) {
  std::lock_guard lock(registry_mutex());
  return registry().contains(target);
}

std::string target_key(const Metadata& folder, const std::string& name) {
  return std::to_string(folder.device) + ":" + std::to_string(folder.inode) + "/" + name;
}

}  // namespace tw::files::detail
