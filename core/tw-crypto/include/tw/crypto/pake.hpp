#pragma once
/// The password exchange: an augmented PAKE (OPAQUE-3DH, ristretto255, SHA-512, Argon2id) bound to
/// the session's TLS channel, and the host's failed-attempt limiter.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tw::crypto {

/// Why a password-exchange step failed.
class PakeError {
public:
  enum class Kind { malformed, failed, locked };

  static PakeError malformed() { return PakeError(Kind::malformed, {}); }
  static PakeError failed() { return PakeError(Kind::failed, {}); }
  static PakeError locked(std::chrono::nanoseconds remaining) { return PakeError(Kind::locked, remaining); }

  Kind kind() const noexcept { return kind_; }
  /// Only meaningful for `locked`.
  std::chrono::nanoseconds remaining() const noexcept { return remaining_; }
  /// "malformed message", "authentication failed", "too many attempts; locked for 29.5s".
  std::string text() const;

  friend bool operator==(const PakeError&, const PakeError&) = default;

private:
  PakeError(Kind k, std::chrono::nanoseconds r) : kind_(k), remaining_(r) {}
  Kind kind_;
  std::chrono::nanoseconds remaining_;
};

template <class T>
using PakeResult = std::expected<T, PakeError>;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kServerSetupSize = 128;
inline constexpr std::size_t kRegistrationRecordSize = 192;
inline constexpr std::size_t kPasswordRecordSize = 4 + kServerSetupSize + kRegistrationRecordSize;
inline constexpr std::size_t kKe1Size = 96;
inline constexpr std::size_t kKe2Size = 320;
inline constexpr std::size_t kKe3Size = 64;
inline constexpr std::size_t kSessionKeySize = 64;

/// What registration leaves on the host: the server setup (OPRF seed, server private key, a spare
/// public key) and the registration record. Both are wiped when the record is destroyed.
struct PasswordRecord {
  Bytes server_setup;
  Bytes registration;
  PasswordRecord() = default;
  PasswordRecord(Bytes setup, Bytes reg) : server_setup(std::move(setup)), registration(std::move(reg)) {}
  PasswordRecord(const PasswordRecord&) = default;
  PasswordRecord(PasswordRecord&&) = default;
  PasswordRecord& operator=(const PasswordRecord&) = default;
  PasswordRecord& operator=(PasswordRecord&&) = default;
  ~PasswordRecord();
};

using SessionKey = std::array<std::uint8_t, kSessionKeySize>;

/// The host's state between KE2 and KE3. Move-only, wiped when dropped.
class ServerLoginState {
public:
  ServerLoginState(ServerLoginState&&) noexcept;
  ServerLoginState& operator=(ServerLoginState&&) noexcept;
  ~ServerLoginState();
  struct Impl;

private:
  friend class PakeAccess;
  explicit ServerLoginState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The viewer's state between KE1 and KE3. Move-only, wiped when dropped.
class ClientLoginState {
public:
  ClientLoginState(ClientLoginState&&) noexcept;
  ClientLoginState& operator=(ClientLoginState&&) noexcept;
  ~ClientLoginState();
  struct Impl;

private:
  friend class PakeAccess;
  explicit ClientLoginState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Registers a password (its bytes unchanged) under a fresh server setup.
PakeResult<PasswordRecord> register_password(ByteView password);

/// Four-byte big-endian setup length, the setup, then the registration record (324 bytes).
Bytes encode_password_record(const PasswordRecord& record);
PakeResult<PasswordRecord> parse_password_record(ByteView bytes);

/// Host: answers KE1 with KE2. `context` is the channel binding followed by the session id text.
PakeResult<std::pair<std::array<std::uint8_t, kKe2Size>, ServerLoginState>> host_login_start(
    const PasswordRecord& record, ByteView ke1, ByteView context);

/// Host: checks KE3 (its first 64 bytes) and consumes the state.
PakeResult<SessionKey> host_login_finish(ServerLoginState state, ByteView ke3, ByteView context);

/// Viewer: opens the exchange.
PakeResult<std::pair<std::array<std::uint8_t, kKe1Size>, ClientLoginState>> viewer_login_start(ByteView password);

/// Viewer: answers KE2 with KE3; a wrong password is `failed`.
PakeResult<std::pair<std::array<std::uint8_t, kKe3Size>, SessionKey>> viewer_login_finish(ClientLoginState state,
                                                                                          ByteView password,
                                                                                          ByteView ke2,
                                                                                          ByteView context);

/// The host's failed-attempt counter, shared by every session it hosts.
class LoginLimiter {
public:
  using Clock = std::chrono::steady_clock;

  /// Counts an attempt; from the sixth on it (re)starts a lock that doubles up to an hour.
  void note_failed_attempt(Clock::time_point now);
  /// Time left on the current lock, if any.
  std::optional<Clock::duration> lockout_remaining(Clock::time_point now) const;
  /// After a successful login: no failures, no lock.
  void reset_attempts();

  std::uint32_t failures() const;

private:
  mutable std::mutex mutex_;
  std::uint32_t failures_ = 0;
  std::optional<Clock::time_point> locked_until_;
};

/// What a hosted session checks a viewer's password against.
struct PasswordVerifier {
  PasswordRecord record;
  std::shared_ptr<LoginLimiter> limiter;
};

}  // namespace tw::crypto
