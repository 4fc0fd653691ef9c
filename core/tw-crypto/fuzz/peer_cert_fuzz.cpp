// A peer's certificate as it arrives in the handshake: key extraction and the pinned check.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tw/crypto/peer_tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tw::crypto::PinnedVerifier verifier(tw::crypto::Ed25519PublicKey{});
  const std::span<const std::uint8_t> in(data, size);
  (void)tw::crypto::ed25519_key_from_cert(in);
  const std::vector<tw::crypto::Der> chain{tw::crypto::Der(in.begin(), in.end())};
  (void)verifier.accepts(chain);
  return 0;
}
