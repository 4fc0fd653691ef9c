#pragma once
/// The updater: checks a signed update offer, downloads the release into a private staging folder,
/// hands it to the installer script and lets the program end so the script can switch releases.

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tw/common/fd.hpp"
#include "tw/common/result.hpp"
#include "tw/http/client.hpp"
#include "tw/native/command_args.hpp"
#include "tw/native/frontend_records.hpp"

namespace tw::updater {

using native::LastUpdateResult;
using native::Offer;

/// A release version: three numbers compared in order.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

/// "MAJOR.MINOR.PATCH" in decimal (leading zeros allowed, at most 20 bytes); none otherwise.
std::optional<Version> parse_version(std::string_view text);

/// The release signer's public key (base64url, 32 bytes) and the label that heads its signed texts.
struct ReleaseKey {
  std::string key;
  std::string label;
};

/// The key and label this program was built with.
ReleaseKey built_in_release_key();
/// Whether the built-in key is a development key made for this build rather than the release
/// signer's.
bool dev_release_key();

/// The text the release signer signs: label, "linux", version, sha256 and size, joined by ":".
std::string signed_update_text(std::string_view label, const Offer& offer);

/// Checks an offer against the running version and the release key without touching any file or
/// the network; the first failing check gives the text the person sees.
Result<void> check_offer(const Offer& offer, std::string_view running_version, const ReleaseKey& key);

/// Follows a redirect only to an https address, and at most four of them in a chain.
Result<void> update_redirect_policy(std::span<const std::string> chain, std::string_view next);

/// The staging folder: "Tarnwick/updates" in the user's cache folder (XDG_CACHE_HOME when set and
/// not empty, else ~/.cache). Creates nothing.
std::filesystem::path updates_dir();

/// The name of the release archive of `version` for this platform, as the staging folder keeps it.
std::string package_name(std::string_view version);

/// The result the installer left in `dir` ("last-result.txt"), read once: the file is deleted after
/// a successful read. None when there is no readable, well-formed file.
std::optional<LastUpdateResult> update_last_result(const std::filesystem::path& dir = updates_dir());
/// The result file's text read: the version and the installer's code, split at white space.
std::optional<LastUpdateResult> parse_last_result(std::string_view text);

/// Held while an update is downloaded and installed; only one holder at a time, in this or any
/// other process of the user. The installer waits until it is released.
class InstallLock {
public:
  InstallLock(InstallLock&& other) noexcept = default;
  InstallLock& operator=(InstallLock&& other) noexcept = default;
  /// Takes the lock of the staging folder `dir`, or fails at once when someone holds it.
  static Result<InstallLock> take(const std::filesystem::path& dir);
  static std::filesystem::path path_in(const std::filesystem::path& dir);

private:
  explicit InstallLock(common::Fd fd) : fd_(std::move(fd)) {}
  common::Fd fd_;
};

/// What a download and an installation need besides the offer.
struct UpdateSettings {
  /// The running program's version.
  std::string running_version;
  ReleaseKey release_key = built_in_release_key();
  std::filesystem::path staging = updates_dir();
  /// Extra roots of the download's TLS (tests trust their own authority).
  http::TlsSettings tls;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{900'000};
  /// The program to restart; empty means the running executable.
  std::filesystem::path program;
};

/// A verified release archive in the staging folder, and the lock taken for it.
struct StagedPackage {
  std::filesystem::path path;
  InstallLock lock;
};

/// Whether a download's response may be taken for the release of `signed_size` bytes: a success
/// status, and the signed size when it announces a length.
Result<void> check_download_head(const http::ResponseHead& head, std::uint64_t signed_size);

/// Checks the offer, then streams the archive into the staging folder, counting and hashing it,
/// and keeps it only when its size and SHA-256 are the signed ones.
boost::asio::awaitable<Result<StagedPackage>> download_update(UpdateSettings settings, Offer offer);

/// The program's side of an installation. Owned by the shell for the program's lifetime: after a
/// hand-over it keeps the install lock until it is destroyed, which lets the installer go on.
class Updater {
public:
  explicit Updater(UpdateSettings settings);
  ~Updater();

  /// The command `update_install`: downloads and verifies the offer, then starts the installer,
  /// detached. The caller answers and then runs `exit_after_delay`.
  boost::asio::awaitable<Result<void>> install(Offer offer);

private:
  UpdateSettings settings_;
  std::optional<InstallLock> handed_over_;
};

/// Waits `delay` on the current executor, then calls `exit_app` (which ends the program with
/// exit code 0).
boost::asio::awaitable<void> exit_after_delay(std::function<void()> exit_app,
                                              std::chrono::milliseconds delay = std::chrono::milliseconds(800));

}  // namespace tw::updater
