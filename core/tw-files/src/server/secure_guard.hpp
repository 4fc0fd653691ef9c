#pragma once
// The secure store's folder is plain files on this platform, so the file server must never touch
// it; paths are compared after every link is resolved.

#include <string>

#include "tw/files/server.hpp"

namespace tw::files::detail {

/// The path with links resolved as far as it exists, the rest appended as written.
std::string resolve_path(const Fs& fs, const std::string& path);

/// Whether `path` is the data directory's "secure" folder or lies inside it.
bool inside_secure_folder(const ServerConfig& config, const std::string& path);

}  // namespace tw::files::detail
