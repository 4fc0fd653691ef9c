#include "registry.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include "tw/files/names.hpp"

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

std::string target_key(const std::string& folder, const std::string& name) {
  std::string base = folder;
  if (char* r = ::realpath(folder.c_str(), nullptr)) {
    base = r;
    std::free(r);
  }
  return join_path(base, name);
}

}  // namespace tw::files::detail
