#include "sha256.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "tw/files/names.hpp"

namespace tw::files::detail {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::hex_final() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return hex_text(out);
}

FilesResult<std::uint64_t> hash_file_bytes(File& file, std::uint64_t length, Sha256& sha,
                                           std::span<std::uint8_t> buffer) {
  std::uint64_t hashed = 0;
  while (hashed < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - hashed, buffer.size()));
    auto n = file.read(buffer.first(want));
    if (!n) return fail(n.error());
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
