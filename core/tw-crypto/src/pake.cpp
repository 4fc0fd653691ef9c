/*
 * Wraps the OPAQUE steps into password registration and a four-call login between a host and a
 * viewer. It draws the randomness those steps take as parameters, translates their faults into
 * PakeError and wipes the secrets it handled. A login runs viewer_login_start, host_login_start,
 * viewer_login_finish and host_login_finish, each passing its message to the other side, with the
 * state objects linking the two calls on each side. LoginLimiter is separate: the login functions
 * do not consult it, so the caller must check the lockout, report failures and reset it.
 */
#include "tw/crypto/pake.hpp"

#include <sodium.h>

#include <algorithm>

#include "opaque.hpp"
#include "sodium_ready.hpp"
#include "tw/common/duration.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/labels.hpp"
#include "tw/crypto/random.hpp"

namespace tw::crypto {

namespace op = opaque;

struct ServerLoginState::Impl {
  op::ServerState state;
};
struct ClientLoginState::Impl {
  op::ClientState state;
};

// Builds the opaque state holders; the only place their constructors are reachable from.
class PakeAccess {
public:
  static ServerLoginState server(std::unique_ptr<ServerLoginState::Impl> i) { return ServerLoginState(std::move(i)); }
  static ClientLoginState client(std::unique_ptr<ClientLoginState::Impl> i) { return ClientLoginState(std::move(i)); }
  // Both get overloads dereference the pointer, so callers test empty first; a state that has been
  // moved from is empty.
  static op::ServerState& get(ServerLoginState& s) { return s.impl_->state; }
  static op::ClientState& get(ClientLoginState& s) { return s.impl_->state; }
  static bool empty(const ServerLoginState& s) { return !s.impl_; }
  static bool empty(const ClientLoginState& s) { return !s.impl_; }
};

// The special members are defined here, after Impl, because destroying a unique_ptr needs the
// complete type.
ServerLoginState::ServerLoginState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerLoginState::ServerLoginState(ServerLoginState&&) noexcept = default;
ServerLoginState& ServerLoginState::operator=(ServerLoginState&&) noexcept = default;
ServerLoginState::~ServerLoginState() = default;
ClientLoginState::ClientLoginState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientLoginState::ClientLoginState(ClientLoginState&&) noexcept = default;
ClientLoginState& ClientLoginState::operator=(ClientLoginState&&) noexcept = default;
ClientLoginState::~ClientLoginState() = default;

// Both parts are wiped: the setup holds the OPRF seed and the host's private key.
PasswordRecord::~PasswordRecord() {
  sodium_memzero(server_setup.data(), server_setup.size());
  sodium_memzero(registration.data(), registration.size());
}

std::string PakeError::text() const {
  switch (kind_) {
    case Kind::malformed: return "malformed message";
    case Kind::failed: return "authentication failed";
    case Kind::locked: return "too many attempts; locked for " + common::format_duration(remaining_);
  }
  return {};
}

namespace {

constexpr std::size_t kSeedOffset = 0;
// The setup is the seed at 0, the private key at 64 and the spare public key at 96, ending at 128.
// The assertions below tie this layout to the public sizes, so a mismatch stops the build.
constexpr std::size_t kSecretOffset = op::kOprfSeed;
constexpr std::size_t kSparePublicOffset = op::kOprfSeed + op::kScalar;
static_assert(kSparePublicOffset + op::kElement == kServerSetupSize);
static_assert(op::kRecord == kRegistrationRecordSize && op::kKe1 == kKe1Size && op::kKe2 == kKe2Size &&
              op::kKe3 == kKe3Size);

PakeError to_error(op::Fault f) { return f == op::Fault::failed ? PakeError::failed() : PakeError::malformed(); }

// The same id serves all records. They still get different OPRF keys, because register_password
// draws a new seed for each.
op::ByteView credential_id() { return common::as_bytes(labels::kCredentialId); }

template <std::size_t N>
bool fill_random(std::array<std::uint8_t, N>& a) {
  return os_random(a).has_value();
}

// A uniformly random non-zero scalar, drawn from the operating system's source.
bool random_scalar(op::Scalar& s) {
  // Twice the width of a scalar, so that the reduction leaves no noticeable bias. The loop draws
  // again in the rare case that the result is zero.
  std::array<std::uint8_t, 64> wide;
  do {
    if (!fill_random(wide)) return false;
    crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
  } while (!op::valid_scalar(s));
  sodium_memzero(wide.data(), wide.size());
  return true;
}

// The size test comes first and keeps the slices in range. The seed is not examined, as any 64
// bytes will do.
bool valid_setup(op::ByteView setup) {
  return setup.size() == kServerSetupSize && op::valid_scalar(setup.subspan(kSecretOffset, op::kScalar)) &&
         op::valid_element(setup.subspan(kSparePublicOffset, op::kElement));
}

// Of the record's fields only the client's public key has a form that can be checked; the rest are
// plain bytes.
bool valid_registration(op::ByteView reg) {
  return reg.size() == kRegistrationRecordSize && op::valid_element(reg.subspan(0, op::kElement));
}

}  // namespace

// Plays both roles of a registration locally, client and server, so no message leaves the
// function.
PakeResult<PasswordRecord> register_password(ByteView password) {
  if (!sodium_ready()) return std::unexpected(PakeError::malformed());
  // Server setup: OPRF seed, long-term key pair, and a spare public key kept for record layout.
  Bytes setup(kServerSetupSize);
  op::Scalar server_sk, spare_sk, blind;
  op::Nonce envelope_nonce;
  // Covers the early returns below as well as the normal one.
  struct Wiper {
    op::Scalar& a;
    op::Scalar& b;
    op::Scalar& c;
    ~Wiper() {
      sodium_memzero(a.data(), a.size());
      sodium_memzero(b.data(), b.size());
      sodium_memzero(c.data(), c.size());
    }
  } wiper{server_sk, spare_sk, blind};
  if (!os_random(std::span(setup).subspan(kSeedOffset, op::kOprfSeed)) || !random_scalar(server_sk) ||
      !random_scalar(spare_sk) || !random_scalar(blind) || !fill_random(envelope_nonce)) {
    return std::unexpected(PakeError::malformed());
  }
  op::Element server_pk, spare_pk;
  crypto_scalarmult_ristretto255_base(server_pk.data(), server_sk.data());
  crypto_scalarmult_ristretto255_base(spare_pk.data(), spare_sk.data());
  // The host's public key is not stored, since host_login_start computes it again from the private
  // key.
  std::copy(server_sk.begin(), server_sk.end(), setup.begin() + kSecretOffset);
  std::copy(spare_pk.begin(), spare_pk.end(), setup.begin() + kSparePublicOffset);

  auto request = op::create_registration_request(password, blind);
  if (!request) return std::unexpected(PakeError::malformed());
  auto response = op::create_registration_response(*request, server_pk, credential_id(),
                                                   std::span(setup).subspan(kSeedOffset, op::kOprfSeed));
  if (!response) return std::unexpected(PakeError::malformed());
  auto reg = op::finalize_registration(password, blind, *response, envelope_nonce, op::Ksf::argon2id);
  if (!reg) return std::unexpected(PakeError::malformed());
  // The export key has no use here and is not part of the result.
  sodium_memzero(reg->export_key.data(), reg->export_key.size());
  return PasswordRecord(std::move(setup), std::move(reg->record));
}

// Writes a four-byte big-endian length, the setup, then the registration. A 128-byte setup gives
// 00 00 00 80, and the whole comes to 4 + 128 + 192 = 324 bytes. The registration needs no length,
// as it is whatever remains.
Bytes encode_password_record(const PasswordRecord& record) {
  Bytes out;
  out.reserve(4 + record.server_setup.size() + record.registration.size());
  const auto n = static_cast<std::uint32_t>(record.server_setup.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), record.server_setup.begin(), record.server_setup.end());
  out.insert(out.end(), record.registration.begin(), record.registration.end());
  return out;
}

PakeResult<PasswordRecord> parse_password_record(ByteView bytes) {
  if (bytes.size() < 4) return std::unexpected(PakeError::malformed());
  const std::uint64_t n =
      std::uint64_t{bytes[0]} << 24 | std::uint64_t{bytes[1]} << 16 | std::uint64_t{bytes[2]} << 8 | bytes[3];
  // Comparing with the size minus 4, known not to underflow after the check above, avoids adding
  // to a length taken from the input. Too many or too few remaining bytes are caught by the exact
  // size test in valid_registration.
  if (n > bytes.size() - 4) return std::unexpected(PakeError::malformed());
  const ByteView setup = bytes.subspan(4, n);
  const ByteView reg = bytes.subspan(4 + n);
  if (!valid_setup(setup) || !valid_registration(reg)) return std::unexpected(PakeError::malformed());
  return PasswordRecord(Bytes(setup.begin(), setup.end()), Bytes(reg.begin(), reg.end()));
}

PakeResult<std::pair<std::array<std::uint8_t, kKe2Size>, ServerLoginState>> host_login_start(
    const PasswordRecord& record, ByteView ke1, ByteView context) {
  if (!sodium_ready()) return std::unexpected(PakeError::malformed());
  if (!valid_setup(record.server_setup) || !valid_registration(record.registration) || ke1.size() != kKe1Size) {
    return std::unexpected(PakeError::malformed());
  }
  const ByteView setup(record.server_setup);
  op::ServerKeys keys;
  std::copy_n(setup.begin() + kSecretOffset, op::kScalar, keys.sk.begin());
  crypto_scalarmult_ristretto255_base(keys.pk.data(), keys.sk.data());
  // A view into the record, not a copy, so the record must stay alive until generate_ke2 returns.
  keys.oprf_seed = setup.subspan(kSeedOffset, op::kOprfSeed);
  op::Ke2Randomness rnd;
  const bool drawn =
      fill_random(rnd.masking_nonce) && fill_random(rnd.server_nonce) && fill_random(rnd.server_keyshare_seed);
  if (!drawn) {
    sodium_memzero(keys.sk.data(), keys.sk.size());
    return std::unexpected(PakeError::malformed());
  }
  auto r = op::generate_ke2(keys, record.registration, credential_id(), ke1, context, rnd);
  // Wiped before the result is looked at, so that success and failure both pass through it.
  sodium_memzero(keys.sk.data(), keys.sk.size());
  sodium_memzero(rnd.server_keyshare_seed.data(), rnd.server_keyshare_seed.size());
  if (!r) return std::unexpected(to_error(r.error()));
  auto impl = std::make_unique<ServerLoginState::Impl>();
  impl->state = r->state;
  return std::pair{r->ke2, PakeAccess::server(std::move(impl))};
}

// Takes the state by value and so uses it up: one started login can be finished once, and the
// state is destroyed on return whatever the outcome.
PakeResult<SessionKey> host_login_finish(ServerLoginState state, ByteView ke3, ByteView /*context*/) {
  // The context is already bound into the expected MAC that the state holds.
  if (PakeAccess::empty(state)) return std::unexpected(PakeError::malformed());
  auto r = op::server_finish(PakeAccess::get(state), ke3);
  if (!r) return std::unexpected(to_error(r.error()));
  return *r;
}

PakeResult<std::pair<std::array<std::uint8_t, kKe1Size>, ClientLoginState>> viewer_login_start(ByteView password) {
  if (!sodium_ready()) return std::unexpected(PakeError::malformed());
  op::Scalar blind;
  op::Nonce nonce;
  std::array<std::uint8_t, op::kSeed> keyshare_seed;
  const bool drawn = random_scalar(blind) && fill_random(nonce) && fill_random(keyshare_seed);
  // Starts out as an error, so a failed draw skips generate_ke1 yet still reaches the wipes below.
  op::Outcome<op::Ke1Result> r = std::unexpected(op::Fault::malformed);
  if (drawn) r = op::generate_ke1(password, blind, nonce, keyshare_seed);
  sodium_memzero(blind.data(), blind.size());
  sodium_memzero(keyshare_seed.data(), keyshare_seed.size());
  if (!r) return std::unexpected(PakeError::malformed());
  auto impl = std::make_unique<ClientLoginState::Impl>();
  impl->state = r->state;
  return std::pair{r->ke1, PakeAccess::client(std::move(impl))};
}

// Needs the password again because the state keeps only the blind, the key share and KE1. The
// context must equal the one the host used, or the transcripts differ and the host's MAC is
// refused.
PakeResult<std::pair<std::array<std::uint8_t, kKe3Size>, SessionKey>> viewer_login_finish(ClientLoginState state,
                                                                                          ByteView password,
                                                                                          ByteView ke2,
                                                                                          ByteView context) {
  if (!sodium_ready() || PakeAccess::empty(state)) return std::unexpected(PakeError::malformed());
  auto r = op::generate_ke3(PakeAccess::get(state), password, ke2, context, op::Ksf::argon2id);
  if (!r) return std::unexpected(to_error(r.error()));
  auto out = std::pair{r->ke3, r->session_key};
  // The wanted fields are copied first; this clears the rest, the export key included.
  sodium_memzero(&*r, sizeof *r);
  return out;
}

// --- LoginLimiter -------------------------------------------------------------------------------

void LoginLimiter::note_failed_attempt(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Stops at the maximum, since wrapping round to zero would lift the lockout.
  if (failures_ != UINT32_MAX) ++failures_;
  if (failures_ <= 5) return;
  // The first five failures cost nothing. The sixth locks for 30 seconds, the seventh for 60, and
  // so on doubling to 1920 at the twelfth; from the thirteenth on, 30 << 7 = 3840 is cut to 3600.
  // Capping the step keeps the shift in range however many failures there are.
  const std::uint32_t step = std::min<std::uint32_t>(failures_ - 6, 7);
  const auto seconds = std::min<std::int64_t>(30ll << step, 3600);
  // Counted from this failure, so each new one replaces the earlier deadline.
  locked_until_ = now + std::chrono::seconds(seconds);
}

std::optional<LoginLimiter::Clock::duration> LoginLimiter::lockout_remaining(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  // An expired lock is simply ignored and the count stays, so the next failure after it brings the
  // next longer lock, not a new set of free tries.
  if (locked_until_ && now < *locked_until_) return *locked_until_ - now;
  return std::nullopt;
}

// Clears the count and the lock together, giving back all five free failures.
void LoginLimiter::reset_attempts() {
  std::lock_guard lock(mutex_);
  failures_ = 0;
  locked_until_.reset();
}

std::uint32_t LoginLimiter::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

}  // namespace tw::crypto
