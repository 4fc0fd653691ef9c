// The checks this system makes of a peer's certificate, fed with real certificates and their
// mutations (seeds: certificates of our own making and of other kinds and key types). Most parsing
// is the TLS library's, built without coverage, so the fuzzer learns little from it; the input goes
// first to what this library reads itself, the DER walk to the certificate's public key, whose
// coverage guides the run. That walk is short, so the run levels off within seconds; the target
// stays for the properties below, checked on every input under the sanitizers. Properties that
// every input must keep:
//  - the walk finds a key info only inside the input, as one whole SEQUENCE element;
//  - a key comes only out of a certificate that carries the Ed25519 algorithm and exactly that
//    key as a 32-byte bit string;
//  - a verifier pinned to that key accepts the certificate alone, and refuses it under any other
//    key, in a chain of two, and an empty chain;
//  - nothing is accepted from a certificate that yields no key.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "peer_cert_der.hpp"
#include "tw/transport/peer_cert.hpp"

namespace {

bool holds_ed25519_key(std::span<const std::uint8_t> der, const tw::crypto::Ed25519PublicKey& key) {
  static constexpr std::array<std::uint8_t, 5> kOid = {0x06, 0x03, 0x2b, 0x65, 0x70};  // 1.3.101.112
  std::vector<std::uint8_t> bits = {0x03, 0x21, 0x00};                                 // BIT STRING, 33 bytes
  bits.insert(bits.end(), key.begin(), key.end());
  const auto oid = std::search(der.begin(), der.end(), kOid.begin(), kOid.end());
  return oid != der.end() && std::search(oid, der.end(), bits.begin(), bits.end()) != der.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tw::transport::Der;
  using tw::transport::PinnedVerifier;
  const std::span<const std::uint8_t> in(data, size);
  if (const auto spki = tw::transport::detail::subject_public_key_info(in)) {
    if (spki->data() < in.data() || spki->data() + spki->size() > in.data() + in.size()) __builtin_trap();
    const auto again = tw::transport::detail::der_element(*spki);
    if (!again || again->tag != 0x30 || again->whole.size() != spki->size()) __builtin_trap();
  }
  const std::vector<Der> alone{Der(in.begin(), in.end())};
  const auto key = tw::transport::ed25519_key_from_cert(in);
  if (!key) {
    if (PinnedVerifier(tw::crypto::Ed25519PublicKey{}).accepts(alone)) __builtin_trap();
    return 0;
  }
  if (!holds_ed25519_key(in, *key)) __builtin_trap();
  const PinnedVerifier pinned(*key);
  if (!pinned.accepts(alone)) __builtin_trap();
  auto other = *key;
  other[static_cast<std::size_t>(size) % other.size()] ^= 0x01;
  if (PinnedVerifier(other).accepts(alone)) __builtin_trap();
  const std::vector<Der> two{alone[0], alone[0]};
  if (pinned.accepts(two) || pinned.accepts({})) __builtin_trap();
  return 0;
}
