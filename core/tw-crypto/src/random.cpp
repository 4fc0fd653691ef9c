/*
 * Fills buffers with random bytes from the kernel and turns them into text codes. random_code
 * hands os_random to random_code_with, which asks its source for eight bytes per candidate
 * character and draws again when one is rejected.
 */
#include "tw/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "tw/common/os_error.hpp"

namespace tw::crypto {

Result<void> os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked, so each pass resumes after the bytes already
  // written.
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error(errno, "getrandom"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> random_code_with(std::size_t length, const RandomSource& source) {
  std::string code;
  code.reserve(length);
  while (code.size() < length) {
    std::uint8_t raw[8];
    if (auto r = source(raw); !r) return fail(r.error().context("no random code could be made"));
    std::uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = x << 8 | raw[i];  // little-endian
    // The high 64 bits of the product are an index below the alphabet's size.
    const unsigned __int128 product = static_cast<unsigned __int128>(x) * kCodeAlphabet.size();
    // Rejecting the top of the low half keeps every index exactly uniform.
    if (static_cast<std::uint64_t>(product) > 0xDBFF'FFFF'FFFF'FFFFull) continue;
    code += kCodeAlphabet[static_cast<std::size_t>(product >> 64)];
  }
  return code;
}

Result<std::string> random_code(std::size_t length) { return random_code_with(length, os_random); }

}  // namespace tw::crypto
