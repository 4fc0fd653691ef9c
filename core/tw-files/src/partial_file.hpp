#pragma once
// The partial file of a transfer being received (".twpart", with its ".twpart.meta" beside it): the
// viewer's downloads and the host's uploads take it up the same way.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sha256.hpp"
#include "tw/files/fs.hpp"

namespace tw::files::detail {

struct PartialFile {
  File file;
  /// Where the transfer continues: the length kept, hashed and positioned at.
  std::uint64_t offset = 0;
};

/// Opens (or creates) and locks the partial file. Its bytes are kept, up to `size`, when
/// `resumable` accepts the metadata file's text; otherwise it starts empty and `fresh_meta` is
/// written as its metadata. What is kept is hashed into `sha`. None when another transfer holds
/// the lock. Runs on the blocking pool.
FilesResult<std::optional<PartialFile>> open_partial_file(const Fs& fs, const std::string& part,
                                                          const std::string& meta, std::uint64_t size,
                                                          const std::function<bool(std::string_view)>& resumable,
                                                          std::string_view fresh_meta, Sha256& sha);

}  // namespace tw::files::detail
