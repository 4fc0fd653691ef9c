#pragma once
// Incremental SHA-256 over a whole file (OpenSSL's EVP: several times faster than the alternatives here),
// and the reads of a file through it.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "tw/files/fs.hpp"

namespace tw::files::detail {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  /// The digest as 64 lower-case hexadecimal digits.
  std::string hex_final();

private:
  void* ctx_;
};

/// Feeds the next `length` bytes of `file` to `sha`, at most `buffer.size()` a read; returns how
/// many there were (fewer when the file ends first).
FilesResult<std::uint64_t> hash_file_bytes(File& file, std::uint64_t length, Sha256& sha,
                                           std::span<std::uint8_t> buffer);

/// The sender's side of a transfer that continues at `offset`: hashes the bytes before it. A source
/// that ends early changed while it was being sent (`changed`).
FilesResult<void> hash_sent_prefix(File& file, std::uint64_t offset, Sha256& sha, std::span<std::uint8_t> buffer);

}  // namespace tw::files::detail
