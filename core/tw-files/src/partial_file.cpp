#include "partial_file.hpp"

#include <algorithm>
#include <vector>

#include "tw/files/protocol.hpp"

namespace tw::files::detail {

namespace {

// Hashes what the file holds up to `offset` (less when it is shorter), cuts it after that and
// leaves the position at its end; returns the length kept.
FilesResult<std::uint64_t> resume_at(File& file, std::uint64_t offset, Sha256& sha) {
  std::uint64_t kept = 0;
  if (offset > 0) {
    // Only a resume reads anything back: a fresh transfer allocates no buffer here.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(offset, kChunkSize)));
    if (auto r = file.seek(0); !r) return fail(r.error());
    auto hashed = hash_file_bytes(file, offset, sha, buffer);
    if (!hashed) return fail(hashed.error());
    kept = *hashed;
  }
  if (auto r = file.seek(kept); !r) return fail(r.error());
  if (auto r = file.set_len(kept); !r) return fail(r.error());
  return kept;
}

}  // namespace

FilesResult<std::optional<PartialFile>> open_partial_file(const Fs& fs, const std::string& part,
                                                          const std::string& meta, std::uint64_t size,
                                                          const std::function<bool(std::string_view)>& resumable,
                                                          std::string_view fresh_meta, Sha256& sha) {
  std::uint64_t offset = 0;
  auto part_md = fs.metadata(part, true);
  auto meta_text = fs.read_whole(meta);
  if (part_md && meta_text && resumable(*meta_text) && part_md->size <= size) offset = part_md->size;
  auto file = fs.open_rw_create(part);
  if (!file) return fail(file.error());
  auto locked = file->try_lock();
  if (!locked) return fail(locked.error());
  if (!*locked) return std::optional<PartialFile>{};
  if (offset == 0) {
    if (auto r = file->set_len(0); !r) return fail(r.error());
    if (auto r = fs.write_whole(meta, fresh_meta); !r) return fail(r.error());
  }
  auto kept = resume_at(*file, offset, sha);
  if (!kept) return fail(kept.error());
  return PartialFile{std::move(*file), *kept};
}

}  // namespace tw::files::detail
