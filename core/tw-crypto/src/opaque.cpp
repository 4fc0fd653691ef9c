/*
 * Runs both sides of a password login in which the server's login steps take no password.
 * Registration blinds the password, evaluates it under a per-credential key, and turns the
 * stretched result into keys and a record. Login repeats that evaluation: generate_ke1 makes the
 * client's message, generate_ke2 answers from the record, generate_ke3 opens the answer and proves
 * the client's keys, and server_finish checks the proof. Both sides hash the same transcript, so
 * labels, field order and lengths must change on both together. Between messages, ClientState and
 * ServerState carry what each side must remember.
 */
#include "opaque.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tw::crypto::opaque {
namespace {

// The length is given because the string holds a zero byte, where a plain C string would end after
// 7 characters. It counts 7 + 1 + 20 = 28 bytes.
constexpr std::string_view kContextString{"OPRFV1-\x00-ristretto255-SHA512", 28};

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::string_view s) { append(out, view(s)); }
// Big-endian, so 32 becomes 00 20. The value must fit in 16 bits, as higher bits are dropped.
void append_u16(Bytes& out, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

// Wipes a buffer of secret bytes when it goes out of scope.
template <class T>
struct Wipe {
  // Held by reference, so declare the Wipe after the buffer it guards: locals are destroyed in
  // reverse order, and the wipe then runs while the buffer still exists.
  T& t;
  ~Wipe() { sodium_memzero(t.data(), t.size() * sizeof(t[0])); }
};
template <class T>
Wipe(T&) -> Wipe<T>;

// Copies the first N bytes without a length check; the caller must pass at least N.
template <std::size_t N>
std::array<std::uint8_t, N> first(ByteView b) {
  std::array<std::uint8_t, N> a{};
  std::copy_n(b.begin(), N, a.begin());
  return a;
}

// For a group element, 32 zero bytes are the encoding of the identity, so this doubles as the
// identity test.
bool is_zero(ByteView b) { return sodium_is_zero(b.data(), b.size()) == 1; }

Outcome<Element> mult(const Scalar& k, ByteView e) {
  // Every element that came from the other side and gets multiplied passes this check, so callers
  // such as oprf_evaluate can hand over received bytes directly.
  if (!valid_element(e)) return std::unexpected(Fault::malformed);
  Element out;
  // libsodium refuses an identity result, which only a degenerate scalar can produce here.
  if (crypto_scalarmult_ristretto255(out.data(), k.data(), e.data()) != 0) return std::unexpected(Fault::failed);
  return out;
}

// Expects a non-zero scalar, which derive_key_pair makes sure of before it calls.
Element mult_base(const Scalar& k) {
  Element out;
  crypto_scalarmult_ristretto255_base(out.data(), k.data());
  return out;
}

Outcome<Digest> stretch(const Digest& y, Ksf ksf) {
  if (ksf == Ksf::identity) return y;
  Digest out;
  // The salt, the 2 passes and the 19456 KiB of memory are inputs to the result. Registration and
  // login must use the same ones, or the client can no longer open its own record.
  const std::uint8_t salt[crypto_pwhash_SALTBYTES] = {};
  static_assert(crypto_pwhash_SALTBYTES == 16);
  // Only a failed allocation of the 19 MiB gets here: never go on with an unstretched value.
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(y.data()), y.size(), salt, 2, 19456u * 1024u,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected(Fault::malformed);
  }
  return out;
}

// Turns the password and the server's evaluation into the one secret from which all the client's
// record keys are expanded. Registration and login both come through here, and they reach the same
// value only with the same password, the same OPRF key and the same ksf; the blind cancels out in
// oprf_finalize.
Outcome<Digest> randomized_password(ByteView password, const Scalar& blind, ByteView evaluated, Ksf ksf) {
  auto y = oprf_finalize(password, blind, evaluated);
  if (!y) return std::unexpected(y.error());
  Wipe w1{*y};
  auto stretched = stretch(*y, ksf);
  if (!stretched) return std::unexpected(stretched.error());
  // The plain and the stretched output both go in, 64 + 64 = 128 bytes, in this order.
  std::array<std::uint8_t, 2 * kHash> ikm;
  Wipe w2{*stretched};
  Wipe w3{ikm};
  std::copy(y->begin(), y->end(), ikm.begin());
  std::copy(stretched->begin(), stretched->end(), ikm.begin() + kHash);
  return hkdf_extract({}, ikm);
}

Digest expand64(ByteView prk, ByteView info) { return first<kHash>(hkdf_expand(prk, info, kHash)); }

Bytes concat(ByteView a, std::string_view label) {
  Bytes out(a.begin(), a.end());
  append(out, label);
  return out;
}

// Server and client identities default to the two public keys.
Bytes cleartext_credentials(const Element& server_pk, const Element& client_pk) {
  // Gives 32 + 2 + 32 + 2 + 32 = 100 bytes: the server key once as a key, then both keys again as
  // length-prefixed identities.
  Bytes out;
  append(out, server_pk);
  append_u16(out, kElement);
  append(out, server_pk);
  append_u16(out, kElement);
  append(out, client_pk);
  return out;
}

struct EnvelopeKeys {
  Digest auth_key{};
  Digest export_key{};
  KeyPair client;
};

// The client's private key is never stored. It is derived again at each login from the randomized
// password and the envelope's nonce, so the envelope needs only that nonce and a tag. The three
// labels keep the outputs independent of each other.
Outcome<EnvelopeKeys> envelope_keys(const Digest& rwd, ByteView nonce) {
  EnvelopeKeys k;
  k.auth_key = expand64(rwd, concat(nonce, "AuthKey"));
  k.export_key = expand64(rwd, concat(nonce, "ExportKey"));
  Bytes seed = hkdf_expand(rwd, concat(nonce, "PrivateKey"), kSeed);
  Wipe w{seed};
  auto kp = derive_key_pair(seed, "OPAQUE-DeriveDiffieHellmanKeyPair");
  if (!kp) return std::unexpected(kp.error());
  k.client = *kp;
  return k;
}

// Binds the server's public key to the password-derived auth_key. At login this lets the client
// tell that the unmasked server key is the one it registered with.
Digest envelope_tag(const Digest& auth_key, ByteView nonce, const Element& server_pk, const Element& client_pk) {
  Bytes msg(nonce.begin(), nonce.end());
  append(msg, cleartext_credentials(server_pk, client_pk));
  return hmac(auth_key, msg);
}

// Builds the transcript both sides must agree on byte for byte. The client fills it from its
// derived keys and the received KE2, the server from the record and its own values; one differing
// byte, the context included, gives other MAC keys and fails the login. Fields whose size can
// vary, and the two identities, carry a length prefix.
Bytes preamble(const Element& client_id, ByteView ke1, const Element& server_id, ByteView credential_response,
               ByteView server_nonce, ByteView server_keyshare, ByteView context) {
  Bytes p;
  append(p, "OPAQUEv1-");
  append_u16(p, context.size());
  append(p, context);
  append_u16(p, kElement);
  append(p, client_id);
  append(p, ke1);
  append_u16(p, kElement);
  append(p, server_id);
  append(p, credential_response);
  append(p, server_nonce);
  append(p, server_keyshare);
  return p;
}

Digest expand_label(ByteView secret, std::string_view label, ByteView context) {
  // Packs output length, label and context, the last two each behind a one-byte length, so both
  // must stay under 256 bytes. For "HandshakeSecret" the info is 00 40, then 22 for the prefixed
  // label, the label, 64 for the hash, and the hash.
  Bytes info;
  append_u16(info, kHash);
  const std::string full = "OPAQUE-" + std::string(label);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  append(info, full);
  info.push_back(static_cast<std::uint8_t>(context.size()));
  append(info, context);
  return expand64(secret, info);
}

struct AkeKeys {
  Digest handshake_secret{};
  Digest session_key{};
  Digest km2{};
  Digest km3{};
  // Clearing the whole object works because it holds nothing but byte arrays; a member that owns
  // memory would be corrupted here.
  ~AkeKeys() { sodium_memzero(this, sizeof *this); }
};

AkeKeys derive_keys(ByteView ikm, ByteView preamble_bytes) {
  AkeKeys k;
  Digest prk = hkdf_extract({}, ikm);
  Wipe w{prk};
  const Digest th = sha512(preamble_bytes);
  // The handshake secret has to come first, since both MAC keys are expanded from it rather than
  // from prk. They need no transcript hash of their own, as it is already mixed into that secret.
  k.handshake_secret = expand_label(prk, "HandshakeSecret", th);
  k.session_key = expand_label(prk, "SessionKey", th);
  k.km2 = expand_label(k.handshake_secret, "ServerMAC", {});
  k.km3 = expand_label(k.handshake_secret, "ClientMAC", {});
  return k;
}

// The server's MAC covers the preamble alone. The client's also covers the server's MAC, so it
// confirms the server's reply as well as the shared keys.
Digest mac_over_transcript(const Digest& key, ByteView preamble_bytes, ByteView server_mac = {}) {
  Bytes t(preamble_bytes.begin(), preamble_bytes.end());
  append(t, server_mac);
  return hmac(key, sha512(t));
}

// Lengths are compared first because sodium_memcmp reads the same number of bytes from both
// buffers. The contents are then compared in constant time, as MACs and tags require.
bool equal(ByteView a, ByteView b) { return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

// What the client learns from KE2: keys for KE3, and what the trace reports.
struct ClientLogin {
  Ke3Result out;
  Trace trace;
};

Outcome<ClientLogin> client_login(const ClientState& state, ByteView password, ByteView ke2, ByteView context,
                                  Ksf ksf) {
  // The size is checked once, here, and every subspan below relies on it. The fields start at 0,
  // 32, 64, 192, 224 and 256, and the last ends at 320.
  if (ke2.size() != kKe2) return std::unexpected(Fault::malformed);
  const ByteView evaluated = ke2.subspan(0, kElement);
  const ByteView masking_nonce = ke2.subspan(kElement, kNonce);
  const ByteView masked = ke2.subspan(kElement + kNonce, kElement + kEnvelope);
  const ByteView credential_response = ke2.subspan(0, kCredentialResponse);
  const ByteView server_nonce = ke2.subspan(kCredentialResponse, kNonce);
  const ByteView server_keyshare = ke2.subspan(kCredentialResponse + kNonce, kElement);
  const ByteView server_mac = ke2.subspan(kCredentialResponse + kNonce + kElement, kHash);
  if (!valid_element(evaluated) || !valid_element(server_keyshare)) return std::unexpected(Fault::malformed);

  ClientLogin r;
  auto rwd = randomized_password(password, state.blind, evaluated, ksf);
  if (!rwd) return std::unexpected(rwd.error());
  Wipe w0{*rwd};
  r.trace.randomized_password = *rwd;

  Digest masking_key = expand64(*rwd, view("MaskingKey"));
  Wipe w1{masking_key};
  // The server masked its public key and the envelope with this same 32 + 96 = 128 byte pad, so a
  // second XOR restores them. The masking key comes from the password here and from the record on
  // the server.
  Bytes pad = hkdf_expand(masking_key, concat(masking_nonce, "CredentialResponsePad"), kElement + kEnvelope);
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] ^= masked[i];
  const Element server_pk = first<kElement>(pad);
  const ByteView envelope = ByteView(pad).subspan(kElement);
  const ByteView envelope_nonce = envelope.subspan(0, kNonce);
  // A wrong password unmasks garbage: that is a failed login, not a malformed message.
  if (!valid_element(server_pk)) return std::unexpected(Fault::failed);

  auto keys = envelope_keys(*rwd, envelope_nonce);
  if (!keys) return std::unexpected(keys.error());
  r.trace.auth_key = keys->auth_key;
  r.trace.client_public_key = keys->client.pk;
  const Digest tag = envelope_tag(keys->auth_key, envelope_nonce, server_pk, keys->client.pk);
  // This is the check that catches a wrong password, since garbage may by chance decode as a valid
  // element above. It must pass before server_pk is used in a key exchange.
  if (!equal(tag, envelope.subspan(kNonce))) return std::unexpected(Fault::failed);

  // The three products pair both ephemeral keys, then the client's ephemeral with the server's
  // long-term key, then the client's long-term key with the server's ephemeral. generate_ke2
  // computes the same points from the opposite halves and must concatenate them in the same order.
  auto dh1 = mult(state.keyshare_sk, server_keyshare);
  auto dh2 = mult(state.keyshare_sk, server_pk);
  auto dh3 = mult(keys->client.sk, server_keyshare);
  if (!dh1 || !dh2 || !dh3) return std::unexpected(Fault::failed);
  std::array<std::uint8_t, 3 * kElement> ikm;
  Wipe w2{ikm};
  std::copy(dh1->begin(), dh1->end(), ikm.begin());
  std::copy(dh2->begin(), dh2->end(), ikm.begin() + kElement);
  std::copy(dh3->begin(), dh3->end(), ikm.begin() + 2 * kElement);

  const Bytes pre =
      preamble(keys->client.pk, state.ke1, server_pk, credential_response, server_nonce, server_keyshare, context);
  const AkeKeys ake = derive_keys(ikm, pre);
  r.trace.handshake_secret = ake.handshake_secret;
  r.trace.server_mac_key = ake.km2;
  r.trace.client_mac_key = ake.km3;
  const Digest expected_server_mac = mac_over_transcript(ake.km2, pre);
  // The server proves itself here. The client's MAC and the session key are only handed out after
  // this passes.
  if (!equal(expected_server_mac, server_mac)) return std::unexpected(Fault::failed);
  r.out.ke3 = mac_over_transcript(ake.km3, pre, expected_server_mac);
  r.out.session_key = ake.session_key;
  r.out.export_key = keys->export_key;
  return r;
}

}  // namespace

// Only the private half is secret. Each copy of a KeyPair wipes its own on destruction.
KeyPair::~KeyPair() { sodium_memzero(sk.data(), sk.size()); }
// As with AkeKeys, wiping through `this` requires that the state holds plain byte arrays only.
ClientState::~ClientState() { sodium_memzero(this, sizeof *this); }
ServerState::~ServerState() { sodium_memzero(this, sizeof *this); }

// --- primitives -------------------------------------------------------------------------------

Digest sha512(ByteView msg) {
  Digest d;
  crypto_hash_sha512(d.data(), msg.data(), msg.size());
  return d;
}

Digest hmac(ByteView key, ByteView msg) {
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, key.data(), key.size());
  crypto_auth_hmacsha512_update(&st, msg.data(), msg.size());
  Digest d;
  crypto_auth_hmacsha512_final(&st, d.data());
  // The state is derived from the key, so it is wiped like one.
  sodium_memzero(&st, sizeof st);
  return d;
}

Digest hkdf_extract(ByteView salt, ByteView ikm) {
  const std::array<std::uint8_t, kHash> zeros{};
  return hmac(salt.empty() ? ByteView(zeros) : salt, ikm);
}

// Each block is the HMAC of the previous block, the info and a counter that starts at 1. The
// one-byte counter limits the output to 255 blocks of 64 bytes. A request for 128 bytes takes two
// blocks, one for 32 bytes takes a single block and drops half of it.
Bytes hkdf_expand(ByteView prk, ByteView info, std::size_t len) {
  Bytes out;
  // Whole blocks are appended, so up to 63 bytes past len can be written. Reserving for that
  // avoids a reallocation, which would leave an unwiped copy of key material behind.
  out.reserve(len + kHash);
  Digest t{};
  // Zero on the first round, so the first block has no predecessor in its input.
  std::size_t t_len = 0;
  for (std::uint8_t i = 1; out.size() < len; ++i) {
    crypto_auth_hmacsha512_state st;
    crypto_auth_hmacsha512_init(&st, prk.data(), prk.size());
    crypto_auth_hmacsha512_update(&st, t.data(), t_len);
    crypto_auth_hmacsha512_update(&st, info.data(), info.size());
    crypto_auth_hmacsha512_update(&st, &i, 1);
    crypto_auth_hmacsha512_final(&st, t.data());
    t_len = kHash;
    append(out, t);
  }
  sodium_memzero(t.data(), t.size());
  // Shrinking a vector does not clear the bytes it gives up, so the surplus is wiped before the
  // resize.
  sodium_memzero(out.data() + len, out.size() - len);
  out.resize(len);
  return out;
}

// Hashes a message to len uniform bytes, separated by the tag dst. One hash over the message gives
// b0, and each output block hashes b0 XORed with the previous block. For 64 bytes ell is (64 + 63)
// / 64 = 1, so a single block is made.
Bytes expand_message_xmd(ByteView msg, ByteView dst, std::size_t len) {
  // Callers use fixed short tags and lengths of at most 64 bytes, far inside the limits.
  const std::size_t ell = (len + kHash - 1) / kHash;
  Bytes dst_prime(dst.begin(), dst.end());
  dst_prime.push_back(static_cast<std::uint8_t>(dst.size()));

  crypto_hash_sha512_state st;
  // One full SHA-512 input block of zeros goes in front of the message.
  const std::uint8_t zero_pad[128] = {};
  const std::uint8_t lib[3] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0};
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, zero_pad, sizeof zero_pad);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_update(&st, lib, sizeof lib);
  crypto_hash_sha512_update(&st, dst_prime.data(), dst_prime.size());
  Digest b0;
  crypto_hash_sha512_final(&st, b0.data());

  Bytes out;
  Digest prev{};
  for (std::size_t i = 1; i <= ell; ++i) {
    Digest in;
    // The first block has no predecessor, so b0 goes in unchanged.
    for (std::size_t j = 0; j < kHash; ++j) in[j] = static_cast<std::uint8_t>(b0[j] ^ (i == 1 ? 0 : prev[j]));
    const std::uint8_t idx = static_cast<std::uint8_t>(i);
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, in.data(), in.size());
    crypto_hash_sha512_update(&st, &idx, 1);
    crypto_hash_sha512_update(&st, dst_prime.data(), dst_prime.size());
    crypto_hash_sha512_final(&st, prev.data());
    append(out, prev);
  }
  out.resize(len);
  return out;
}

bool valid_element(ByteView e) {
  return e.size() == kElement && !is_zero(e) && crypto_core_ristretto255_is_valid_point(e.data()) == 1;
}

bool valid_scalar(ByteView s) {
  // Little-endian comparison against the group order L.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  if (s.size() != kScalar || is_zero(s)) return false;
  // Starts from the most significant byte, which is last in little-endian order; the first byte
  // that differs decides. A top byte of 0x0f is accepted at once, 0x11 is refused, and 0x10 moves
  // on to the next byte. A value equal to L runs through the loop and is refused.
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kL[i]) return s[i] < kL[i];
  }
  return false;
}

// --- OPRF ---------------------------------------------------------------------------------------

Element hash_to_group(ByteView input) {
  Bytes dst;
  append(dst, "HashToGroup-");
  append(dst, kContextString);
  const Bytes u = expand_message_xmd(input, dst, 64);
  Element e;
  crypto_core_ristretto255_from_hash(e.data(), u.data());
  return e;
}

Scalar hash_to_scalar(ByteView input, ByteView dst) {
  // Reducing 64 bytes modulo a 253-bit order leaves a negligible bias, which 32 bytes would not.
  // The buffer determines the scalar, so it is wiped too.
  Bytes u = expand_message_xmd(input, dst, 64);
  Scalar s;
  crypto_core_ristretto255_scalar_reduce(s.data(), u.data());
  sodium_memzero(u.data(), u.size());
  return s;
}

Outcome<KeyPair> derive_key_pair(ByteView seed, std::string_view info) {
  Bytes input(seed.begin(), seed.end());
  append_u16(input, info.size());
  append(input, info);
  // Reserves the last byte for the counter, which the loop overwrites on each try.
  input.push_back(0);
  Bytes dst;
  append(dst, "DeriveKeyPair");
  append(dst, kContextString);
  KeyPair kp;
  // The same seed and info give the same pair each time. The next counter value is tried only if
  // the scalar comes out as zero, so in practice the first one is used.
  for (int counter = 0; counter <= 255; ++counter) {
    input.back() = static_cast<std::uint8_t>(counter);
    kp.sk = hash_to_scalar(input, dst);
    if (!is_zero(kp.sk)) break;
  }
  sodium_memzero(input.data(), input.size());
  if (is_zero(kp.sk)) return std::unexpected(Fault::failed);
  kp.pk = mult_base(kp.sk);
  return kp;
}

Outcome<Element> oprf_blind(ByteView input, const Scalar& blind) {
  if (!valid_scalar(blind)) return std::unexpected(Fault::malformed);
  const Element p = hash_to_group(input);
  if (is_zero(p)) return std::unexpected(Fault::malformed);
  return mult(blind, p);
}

Outcome<Element> oprf_evaluate(const Scalar& sk, ByteView blinded) { return mult(sk, blinded); }

// Multiplying by the inverse of the blind removes it: inv * (k * blind * P) = k * P. The result
// therefore depends on the password and the server's key k, not on the random blind, and that is
// why registration and login agree.
Outcome<Digest> oprf_finalize(ByteView input, const Scalar& blind, ByteView evaluated) {
  Scalar inv;
  Wipe w{inv};
  if (crypto_core_ristretto255_scalar_invert(inv.data(), blind.data()) != 0) return std::unexpected(Fault::malformed);
  auto n = mult(inv, evaluated);
  if (!n) return std::unexpected(n.error());
  // Hashes the input and the unblinded element, each with its length in front, so that no two
  // different pairs give the same bytes.
  Bytes h;
  append_u16(h, input.size());
  append(h, input);
  append_u16(h, kElement);
  append(h, *n);
  append(h, "Finalize");
  Digest d = sha512(h);
  sodium_memzero(h.data(), h.size());
  return d;
}

// --- OPAQUE -------------------------------------------------------------------------------------

Outcome<Scalar> derive_oprf_key(ByteView oprf_seed, ByteView credential_id) {
  Bytes info(credential_id.begin(), credential_id.end());
  append(info, "OprfKey");
  Bytes seed = hkdf_expand(oprf_seed, info, kScalar);
  Wipe w{seed};
  auto kp = derive_key_pair(seed, "OPAQUE-DeriveKeyPair");
  if (!kp) return std::unexpected(kp.error());
  return kp->sk;
}

Outcome<Element> create_registration_request(ByteView password, const Scalar& blind) {
  return oprf_blind(password, blind);
}

Outcome<Bytes> create_registration_response(ByteView request, const Element& server_pk, ByteView credential_id,
                                            ByteView oprf_seed) {
  if (request.size() != kElement) return std::unexpected(Fault::malformed);
  auto key = derive_oprf_key(oprf_seed, credential_id);
  if (!key) return std::unexpected(key.error());
  Wipe w{*key};
  auto evaluated = oprf_evaluate(*key, request);
  if (!evaluated) return std::unexpected(evaluated.error());
  // The reply is the evaluated element followed by the server's public key, 64 bytes;
  // finalize_registration splits it at kElement.
  Bytes out(evaluated->begin(), evaluated->end());
  append(out, server_pk);
  return out;
}

Outcome<Registration> finalize_registration(ByteView password, const Scalar& blind, ByteView response,
                                            const Nonce& envelope_nonce, Ksf ksf) {
  if (response.size() != kRegistrationResponse) return std::unexpected(Fault::malformed);
  const ByteView server_pk = response.subspan(kElement, kElement);
  if (!valid_element(server_pk)) return std::unexpected(Fault::malformed);
  auto rwd = randomized_password(password, blind, response.subspan(0, kElement), ksf);
  if (!rwd) return std::unexpected(rwd.error());
  Wipe w{*rwd};
  auto keys = envelope_keys(*rwd, envelope_nonce);
  if (!keys) return std::unexpected(keys.error());
  const Digest masking_key = expand64(*rwd, view("MaskingKey"));
  const Digest tag = envelope_tag(keys->auth_key, envelope_nonce, first<kElement>(server_pk), keys->client.pk);

  Registration r;
  // The layout is client key at 0, masking key at 32, envelope nonce at 96 and tag at 128, 192
  // bytes in all. generate_ke2 cuts the record at these same offsets. The password and the
  // client's private key are not in it.
  r.record.reserve(kRecord);
  append(r.record, keys->client.pk);
  append(r.record, masking_key);
  append(r.record, envelope_nonce);
  append(r.record, tag);
  r.export_key = keys->export_key;
  return r;
}

Outcome<Ke1Result> generate_ke1(ByteView password, const Scalar& blind, const Nonce& client_nonce,
                                ByteView client_keyshare_seed) {
  auto request = oprf_blind(password, blind);
  if (!request) return std::unexpected(request.error());
  auto keyshare = derive_key_pair(client_keyshare_seed, "OPAQUE-DeriveDiffieHellmanKeyPair");
  if (!keyshare) return std::unexpected(keyshare.error());
  Ke1Result r;
  // KE1 is the blinded password at 0, the nonce at 32 and the public key share at 64. The state
  // keeps a full copy because the transcript needs it again in client_login.
  std::copy(request->begin(), request->end(), r.ke1.begin());
  std::copy(client_nonce.begin(), client_nonce.end(), r.ke1.begin() + kElement);
  std::copy(keyshare->pk.begin(), keyshare->pk.end(), r.ke1.begin() + kElement + kNonce);
  r.state.blind = blind;
  r.state.keyshare_sk = keyshare->sk;
  r.state.ke1 = r.ke1;
  return r;
}

Outcome<Ke2Result> generate_ke2(const ServerKeys& server, ByteView record, ByteView credential_id, ByteView ke1,
                                ByteView context, const Ke2Randomness& rnd) {
  // Both lengths are checked before the slices below, as a subspan beyond the end is undefined.
  if (record.size() != kRecord || ke1.size() != kKe1) return std::unexpected(Fault::malformed);
  const ByteView client_pk = record.subspan(0, kElement);
  const ByteView masking_key = record.subspan(kElement, kHash);
  const ByteView envelope = record.subspan(kElement + kHash, kEnvelope);
  const ByteView blinded = ke1.subspan(0, kElement);
  const ByteView client_keyshare = ke1.subspan(kElement + kNonce, kElement);
  if (!valid_element(client_pk) || !valid_element(blinded) || !valid_element(client_keyshare)) {
    return std::unexpected(Fault::malformed);
  }

  // Credential response.
  auto key = derive_oprf_key(server.oprf_seed, credential_id);
  if (!key) return std::unexpected(key.error());
  Wipe w0{*key};
  auto evaluated = oprf_evaluate(*key, blinded);
  if (!evaluated) return std::unexpected(evaluated.error());
  Bytes pad = hkdf_expand(masking_key, concat(rnd.masking_nonce, "CredentialResponsePad"), kElement + kEnvelope);
  // Pad bytes 0 to 31 cover the server's public key and 32 to 127 the envelope. Only a client that
  // derives the same masking key from the password can uncover them.
  for (std::size_t i = 0; i < kElement; ++i) pad[i] ^= server.pk[i];
  for (std::size_t i = 0; i < kEnvelope; ++i) pad[kElement + i] ^= envelope[i];
  Bytes credential_response(evaluated->begin(), evaluated->end());
  append(credential_response, rnd.masking_nonce);
  append(credential_response, pad);

  // Server's key share and the three Diffie-Hellman values.
  auto keyshare = derive_key_pair(rnd.server_keyshare_seed, "OPAQUE-DeriveDiffieHellmanKeyPair");
  if (!keyshare) return std::unexpected(keyshare.error());
  auto dh1 = mult(keyshare->sk, client_keyshare);
  auto dh2 = mult(server.sk, client_keyshare);
  auto dh3 = mult(keyshare->sk, client_pk);
  if (!dh1 || !dh2 || !dh3) return std::unexpected(Fault::failed);
  std::array<std::uint8_t, 3 * kElement> ikm;
  Wipe w1{ikm};
  std::copy(dh1->begin(), dh1->end(), ikm.begin());
  std::copy(dh2->begin(), dh2->end(), ikm.begin() + kElement);
  std::copy(dh3->begin(), dh3->end(), ikm.begin() + 2 * kElement);

  const Bytes pre = preamble(first<kElement>(client_pk), ke1, server.pk, credential_response, rnd.server_nonce,
                             keyshare->pk, context);
  const AkeKeys ake = derive_keys(ikm, pre);
  const Digest server_mac = mac_over_transcript(ake.km2, pre);

  Ke2Result r;
  // Fills the message in the order client_login slices it: 192 bytes of credential response,
  // nonce, key share and MAC, 320 in total.
  auto it = std::copy(credential_response.begin(), credential_response.end(), r.ke2.begin());
  it = std::copy(rnd.server_nonce.begin(), rnd.server_nonce.end(), it);
  it = std::copy(keyshare->pk.begin(), keyshare->pk.end(), it);
  std::copy(server_mac.begin(), server_mac.end(), it);
  // The client's answer can be predicted now, so the state needs only this MAC and the session
  // key, without the transcript.
  r.state.expected_client_mac = mac_over_transcript(ake.km3, pre, server_mac);
  r.state.session_key = ake.session_key;
  return r;
}

// Runs the client's login and returns just its results. They are copied out before the working
// copy and the trace are wiped, since the trace holds secrets too.
Outcome<Ke3Result> generate_ke3(const ClientState& state, ByteView password, ByteView ke2, ByteView context, Ksf ksf) {
  auto r = client_login(state, password, ke2, context, ksf);
  if (!r) return std::unexpected(r.error());
  Ke3Result out = r->out;
  sodium_memzero(&r->out, sizeof r->out);
  sodium_memzero(&r->trace, sizeof r->trace);
  return out;
}

Outcome<Trace> trace_login(const ClientState& state, ByteView password, ByteView ke2, ByteView context, Ksf ksf) {
  auto r = client_login(state, password, ke2, context, ksf);
  if (!r) return std::unexpected(r.error());
  return r->trace;
}

// The session key is released only once the client's MAC matches; until then the server has no
// proof that the client knew the password.
Outcome<Digest> server_finish(const ServerState& state, ByteView ke3) {
  if (ke3.size() < kKe3) return std::unexpected(Fault::malformed);
  if (!equal(state.expected_client_mac, ke3.first(kKe3))) return std::unexpected(Fault::failed);
  return state.session_key;
}

}  // namespace tw::crypto::opaque
