/*
 * Works out the application's folders from environment variables, read through an Env function so
 * that callers can supply other values than the process's own. An explicit data folder wins, then
 * the XDG base, then a folder under HOME, and last a fallback that each function picks for itself.
 * Paths are only computed here; no folder is created.
 */
#include "shell/paths.hpp"

#include <cstdlib>

#include "tw/common/utf8.hpp"
#include "tw/platform/platform.hpp"

namespace tw::shell {
namespace {

// An empty value counts as unset for the XDG base folders, as their rules say; only absolute
// paths are taken.
std::optional<std::filesystem::path> xdg_base(const Env& env, std::string_view var, std::string_view home_rest) {
  // A relative value is ignored like an empty one: with XDG_DATA_HOME "data" and HOME "/home/u"
  // the result is "/home/u/.local/share".
  if (auto v = env(var); v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / home_rest;
  return std::nullopt;
}

std::filesystem::path temp_folder() {
  std::error_code ec;
  auto t = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : t;
}

}  // namespace

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    // A value that is not valid UTF-8 counts as unset, so the fallbacks apply to it too.
    if (v == nullptr || !common::valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::filesystem::path> user_data_root(const Env& env) {
  return xdg_base(env, "XDG_DATA_HOME", ".local/share");
}

std::filesystem::path crash_log_folder(const Env& env) {
  // Taken as it stands, without the absolute-path check that the XDG variables get.
  if (auto d = env("TW_DATA_DIR")) return *d;
  if (auto root = user_data_root(env)) return *root / kIdentifier;
  return std::filesystem::path(".") / kIdentifier;
}

std::filesystem::path data_directory(const Env& env) {
  if (auto d = env("TW_DATA_DIR")) return *d;
  if (auto root = user_data_root(env)) return *root / kIdentifier;
  // Differs from crash_log_folder only in this last resort: the temporary folder here, the current
  // folder there.
  return temp_folder() / kProductName;
}

std::filesystem::path export_folder(const Env& env) {
  auto home = env("HOME");
  if (!home || home->empty()) return temp_folder() / "Documents" / kProductName;
  return platform::user_dir(*home, "DOCUMENTS", "Documents") / kProductName;
}

std::optional<std::filesystem::path> autostart_entry_path(const Env& env) {
  auto base = xdg_base(env, "XDG_CONFIG_HOME", ".config");
  // No fallback here: without a base folder there is no place for the entry, and the caller must
  // handle none.
  if (!base) return std::nullopt;
  return *base / "autostart" / "tarnwick.desktop";
}

std::string path_text(const std::filesystem::path& path) {
  std::string out;
  // Decoding and encoding again replaces byte sequences that are not UTF-8, which Linux allows in
  // file names.
  for (char32_t c : common::decode_utf8_lossy(path.native())) common::append_utf8(out, c);
  return out;
}

}  // namespace tw::shell
