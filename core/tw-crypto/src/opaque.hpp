#pragma once
// OPAQUE-3DH over ristretto255 with SHA-512, built on libsodium. Every random input is a
// parameter here so that published vectors can drive each step; the public password exchange
// draws them from the operating system.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace tw::crypto::opaque {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kElement = 32;  // Npk, Noe
inline constexpr std::size_t kScalar = 32;   // Nsk, Nok
inline constexpr std::size_t kHash = 64;     // Nh, Nx, Nm
inline constexpr std::size_t kNonce = 32;    // Nn
inline constexpr std::size_t kSeed = 32;     // Nseed
inline constexpr std::size_t kOprfSeed = 64;
inline constexpr std::size_t kEnvelope = kNonce + kHash;
inline constexpr std::size_t kRecord = kElement + kHash + kEnvelope;
inline constexpr std::size_t kRegistrationResponse = 2 * kElement;
inline constexpr std::size_t kCredentialResponse = kElement + kNonce + kElement + kEnvelope;
inline constexpr std::size_t kKe1 = kElement + kNonce + kElement;
inline constexpr std::size_t kKe2 = kCredentialResponse + kNonce + kElement + kHash;
inline constexpr std::size_t kKe3 = kHash;

using Element = std::array<std::uint8_t, kElement>;
using Scalar = std::array<std::uint8_t, kScalar>;
using Digest = std::array<std::uint8_t, kHash>;
using Nonce = std::array<std::uint8_t, kNonce>;

/// Why a step failed: input that does not parse, or a check that does not pass.
enum class Fault { malformed, failed };
template <class T>
using Outcome = std::expected<T, Fault>;

/// Key stretching applied to the OPRF output. The published vectors use `identity`.
enum class Ksf { identity, argon2id };

// --- primitives -------------------------------------------------------------------------------

Bytes expand_message_xmd(ByteView msg, ByteView dst, std::size_t len);
Digest hkdf_extract(ByteView salt, ByteView ikm);
Bytes hkdf_expand(ByteView prk, ByteView info, std::size_t len);
Digest hmac(ByteView key, ByteView msg);
Digest sha512(ByteView msg);

/// Canonical, non-identity element; canonical, non-zero scalar.
bool valid_element(ByteView e);
bool valid_scalar(ByteView s);

// --- OPRF, mode 0 (base) ------------------------------------------------------------------------

Element hash_to_group(ByteView input);
Scalar hash_to_scalar(ByteView input, ByteView dst);
struct KeyPair {
  Scalar sk{};
  Element pk{};
  ~KeyPair();
};
Outcome<KeyPair> derive_key_pair(ByteView seed, std::string_view info);
/// Fails when the input maps to the identity or the blind is not a valid scalar.
Outcome<Element> oprf_blind(ByteView input, const Scalar& blind);
Outcome<Element> oprf_evaluate(const Scalar& sk, ByteView blinded);
Outcome<Digest> oprf_finalize(ByteView input, const Scalar& blind, ByteView evaluated);

// --- OPAQUE -------------------------------------------------------------------------------------

Outcome<Element> create_registration_request(ByteView password, const Scalar& blind);
Outcome<Bytes> create_registration_response(ByteView request, const Element& server_pk, ByteView credential_id,
                                            ByteView oprf_seed);

struct Registration {
  Bytes record;  // client public key, masking key, envelope
  Digest export_key{};
};
Outcome<Registration> finalize_registration(ByteView password, const Scalar& blind, ByteView response,
                                            const Nonce& envelope_nonce, Ksf ksf);

/// Held by the client between KE1 and KE3; wiped on destruction.
struct ClientState {
  Scalar blind{};
  Scalar keyshare_sk{};
  std::array<std::uint8_t, kKe1> ke1{};
  ~ClientState();
};
struct Ke1Result {
  std::array<std::uint8_t, kKe1> ke1{};
  ClientState state;
};
Outcome<Ke1Result> generate_ke1(ByteView password, const Scalar& blind, const Nonce& client_nonce,
                                ByteView client_keyshare_seed);

/// Held by the server between KE2 and KE3; wiped on destruction.
struct ServerState {
  Digest expected_client_mac{};
  Digest session_key{};
  ~ServerState();
};
struct ServerKeys {
  Scalar sk{};
  Element pk{};
  ByteView oprf_seed;
};
struct Ke2Randomness {
  Nonce masking_nonce{};
  Nonce server_nonce{};
  std::array<std::uint8_t, kSeed> server_keyshare_seed{};
};
struct Ke2Result {
  std::array<std::uint8_t, kKe2> ke2{};
  ServerState state;
};
Outcome<Ke2Result> generate_ke2(const ServerKeys& server, ByteView record, ByteView credential_id, ByteView ke1,
                                ByteView context, const Ke2Randomness& rnd);

struct Ke3Result {
  std::array<std::uint8_t, kKe3> ke3{};
  Digest session_key{};
  Digest export_key{};
};
Outcome<Ke3Result> generate_ke3(const ClientState& state, ByteView password, ByteView ke2, ByteView context, Ksf ksf);

/// Checks the client's MAC in constant time.
Outcome<Digest> server_finish(const ServerState& state, ByteView ke3);

/// The server's per-credential OPRF key, derived from its seed.
Outcome<Scalar> derive_oprf_key(ByteView oprf_seed, ByteView credential_id);

/// Intermediate values of the client's side of a login, for checking against published vectors.
struct Trace {
  Digest randomized_password{};
  Digest auth_key{};
  Element client_public_key{};
  Digest handshake_secret{};
  Digest server_mac_key{};
  Digest client_mac_key{};
};
Outcome<Trace> trace_login(const ClientState& state, ByteView password, ByteView ke2, ByteView context, Ksf ksf);

}  // namespace tw::crypto::opaque
