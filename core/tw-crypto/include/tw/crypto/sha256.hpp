#pragma once
/// SHA-256, in one call or fed piece by piece. The one implementation every library uses: file
/// transfers hash every byte they move, so it is the fastest one available here (the CPU's SHA
/// instructions where it has them).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tw::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// The digest of `data`.
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view text);

/// An incremental digest: any split of the input into `update` calls gives the digest of the whole.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view text);
  /// The digest of everything fed so far; the object then starts over, empty.
  Sha256Digest finish();

private:
  void* ctx_;  // the digest library's context
};

}  // namespace tw::crypto
