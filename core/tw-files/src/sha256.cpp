/*
 * Runs file bytes through SHA-256 in buffer-sized reads, so memory use does not grow with the
 * file.
 */
#include "sha256.hpp"

#include <algorithm>

#include "tw/files/names.hpp"

namespace tw::files::detail {

std::string hex_final(Sha256& sha) { return hex_text(sha.finish()); }

FilesResult<std::uint64_t> hash_file_bytes(File& file, std::uint64_t length, Sha256& sha,
                                           std::span<std::uint8_t> buffer) {
  std::uint64_t hashed = 0;
  while (hashed < length) {
    // The minimum is taken in 64 bits before narrowing. Length 10 with a 4-byte buffer asks for 4,
    // 4 and 2.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - hashed, buffer.size()));
    auto n = file.read(buffer.first(want));
    if (!n) return fail(n.error());
    // A read of zero bytes means the end; the caller sees it as a smaller count.
    if (*n == 0) break;
    sha.update(buffer.first(*n));
    hashed += *n;
  }
  return hashed;
}

namespace {
FilesError source_changed() {
  return FilesError::failure(ErrorCode::changed, "the file changed while it was being sent");
}
}  // namespace

FilesResult<void> hash_sent_prefix(File& file, std::uint64_t offset, Sha256& sha, std::span<std::uint8_t> buffer) {
  auto hashed = hash_file_bytes(file, offset, sha, buffer);
  if (!hashed) return fail(hashed.error());
  if (*hashed < offset) return fail(source_changed());
  return {};
}

}  // namespace tw::files::detail
