#pragma once
// Incremental SHA-256 of a download, fed piece by piece as the pieces arrive.

#include <array>
#include <cstdint>
#include <span>

namespace tw::updater::detail {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 32> finish();

private:
  void* ctx_;
};

}  // namespace tw::updater::detail
