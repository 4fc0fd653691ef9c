#pragma once
// Incremental SHA-256 over a whole file (OpenSSL's EVP: several times faster than the alternatives here).

#include <array>
#include <cstdint>
#include <span>
#include <string>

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

}  // namespace tw::files::detail
