#pragma once
// The SHA-256 of a whole file, as the transfer messages carry it, and the reads of a file through it.

#include <cstdint>
#include <span>
#include <string>

#include "tw/crypto/sha256.hpp"
#include "tw/files/fs.hpp"

namespace tw::files::detail {

using Sha256 = crypto::Sha256;

/// The digest of what `sha` was fed, as 64 lower-case hexadecimal digits.
std::string hex_final(Sha256& sha);

/// Feeds the next `length` bytes of `file` to `sha`, at most `buffer.size()` a read; returns how
/// many there were (fewer when the file ends first).
FilesResult<std::uint64_t> hash_file_bytes(File& file, std::uint64_t length, Sha256& sha,
                                           std::span<std::uint8_t> buffer);

/// The sender's side of a transfer that continues at `offset`: hashes the bytes before it. A source
/// that ends early changed while it was being sent (`changed`).
FilesResult<void> hash_sent_prefix(File& file, std::uint64_t offset, Sha256& sha, std::span<std::uint8_t> buffer);

}  // namespace tw::files::detail
