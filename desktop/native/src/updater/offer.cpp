// The checks of an update offer, in the order that decides which refusal a person sees.

#include <charconv>
#include <limits>

#include "text.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/utf8.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/updater/updater.hpp"
#include "updater_build.hpp"

namespace tw::updater {

namespace {

constexpr std::size_t kMaxVersionBytes = 20;
constexpr std::size_t kMaxUrlBytes = 500;
// 300 MiB, that is 314,572,800 bytes; a package of exactly this size still passes.
constexpr std::uint64_t kMaxPackageBytes = 300ull * 1'048'576;
constexpr int kMaxRequestsInChain = 5;
// The platform word of the signed text: an offer signed for another platform never verifies.
constexpr std::string_view kPlatformWord = "linux";

bool acceptable_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes || !url.starts_with("https://")) return false;
  const auto chars = common::decode_utf8(url);
  if (!chars) return false;
  for (char32_t c : *chars) {
    if (detail::is_white_space(c) || detail::is_control(c)) return false;
  }
  return true;
}

// Lower case only. The checksum enters the signed text as it is spelled, so one digest has one
// accepted form.
bool acceptable_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Turns "0.9.1" into {0, 9, 1}. Leading zeros are accepted, so "01.2.3" reads as 1.2.3, while the
// signed text keeps the offer's own spelling.
std::optional<Version> parse_version(std::string_view text) {
  if (text.size() > kMaxVersionBytes) return std::nullopt;
  for (char c : text) {
    if (c != '.' && (c < '0' || c > '9')) return std::nullopt;
  }
  std::uint32_t parts[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;  // exactly three pieces
    const std::string_view piece = text.substr(start, last ? std::string_view::npos : dot - start);
    if (piece.empty()) return std::nullopt;
    // A piece above 4294967295 is reported as out of range here, so it is refused instead of
    // wrapping to a small number.
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    // In the last round dot is npos and this wraps to 0, which is harmless because start is not
    // read again.
    start = dot + 1;
  }
  return Version{parts[0], parts[1], parts[2]};
}

ReleaseKey built_in_release_key() { return {std::string(build::kReleaseKey), std::string(build::kReleaseLabel)}; }

bool dev_release_key() { return build::kDevReleaseKey; }

// For version 0.9.1 and 1000 bytes this gives "label:linux:0.9.1:checksum:1000". The signer must
// build the same bytes, so order, separators and decimal size are fixed. The url is not part of
// it. check_offer has already limited the version to digits and dots and the checksum to hex, so
// neither can bring in a colon of its own.
std::string signed_update_text(std::string_view label, const Offer& offer) {
  std::string text;
  text.append(label).append(":").append(kPlatformWord).append(":");
  text.append(offer.version).append(":").append(offer.sha256).append(":");
  text.append(std::to_string(offer.size_bytes));
  return text;
}

Result<void> check_offer(const Offer& offer, std::string_view running_version, const ReleaseKey& key) {
  const auto offered = parse_version(offer.version);
  const auto running = parse_version(running_version);
  if (!offered || !running) return fail("the version numbers are not understood");
  // Strictly newer: an offer of the running version is refused too.
  if (!(*offered > *running)) {
    return fail("version " + offer.version + " is not newer than " + std::string(running_version));
  }
  if (!acceptable_url(offer.url)) return fail("the download address is not an https address");
  if (!acceptable_sha256(offer.sha256)) return fail("the file checksum is malformed");
  if (offer.size_bytes == 0 || offer.size_bytes > kMaxPackageBytes) return fail("the installer size is not acceptable");

  const auto key_bytes = common::base64url_decode(key.key);
  if (!key_bytes) return fail("release key: the key is not base64url text");
  // The length must be settled before the copy, which writes as many bytes as were decoded into an
  // array of fixed size. The signature below follows the same order.
  if (key_bytes->size() != 32) return fail("release key has the wrong length");
  crypto::Ed25519PublicKey public_key;
  std::copy(key_bytes->begin(), key_bytes->end(), public_key.begin());
  if (!crypto::is_valid_public_key(public_key)) return fail("release key: the key is not a valid Ed25519 point");

  const auto signature_bytes = common::base64url_decode(offer.signature);
  if (!signature_bytes) return fail("the release signature is not valid");
  if (signature_bytes->size() != 64) return fail("the release signature has the wrong length");
  crypto::Ed25519Signature signature;
  std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());

  const std::string text = signed_update_text(key.label, offer);
  if (!crypto::verify_signature(public_key, common::as_bytes(text), signature)) {
    return fail("this update is not signed by the Tarnwick release key and will not be installed");
  }
  return {};
}

Result<void> update_redirect_policy(std::span<const std::string> chain, std::string_view next) {
  // With four entries in the chain one more request is allowed; with five it is refused, whatever
  // its address.
  if (chain.size() >= kMaxRequestsInChain) return fail("too many redirects");
  if (!next.starts_with("https://")) return fail("a redirect to a non-https address");
  return {};
}

}  // namespace tw::updater
