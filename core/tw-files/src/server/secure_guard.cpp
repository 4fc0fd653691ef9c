/*
 * Both paths are resolved by the same upward walk before they are compared as text.
 */
#include "server/secure_guard.hpp"

#include "tw/files/names.hpp"

namespace tw::files::detail {

std::string resolve_path(const Fs& fs, const std::string& path) {
  if (auto r = fs.real_path(path)) return *r;
  auto parent = path_parent(path);
  auto name = path_last_name(path);
  // The recursion ends at a path without a parent or a name.
  if (!parent || !name) return path;
  return join_path(resolve_path(fs, *parent), *name);
}

bool inside_secure_folder(const ServerConfig& config, const std::string& path) {
  if (config.data_dir.empty()) return false;
  auto secure = resolve_path(config.fs, join_path(config.data_dir, "secure"));
  auto real = resolve_path(config.fs, path);
  // With secure at /d/secure, /d/secure2 stays outside because real[9] is '2', not a slash.
  return real == secure || (real.size() > secure.size() && real.starts_with(secure) && real[secure.size()] == '/');
}

}  // namespace tw::files::detail
