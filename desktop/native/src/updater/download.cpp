// The download of a release archive: streamed into a part file of its own, counted and hashed as it
// arrives, kept under its final name only when size and digest are the signed ones.

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "system.hpp"
#include "tw/common/encoding.hpp"
#include "tw/crypto/sha256.hpp"
#include "tw/updater/updater.hpp"
#include "updater_build.hpp"

namespace tw::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string package_name(std::string_view version) {
  return "tarnwick-" + std::string(version) + "-linux-" + std::string(build::kArch) + ".tar.gz";
}

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Part files of earlier attempts at this version ("{package}.XXXXXX.part"); none can be in use,
// since every attempt holds the install lock.
void remove_leftover_parts(const fs::path& dir, const std::string& package) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == package.size() + 12 && name.starts_with(package + ".") && name.ends_with(".part")) {
      remove_quietly(it->path());
    }
  }
}

}  // namespace

Result<void> check_download_head(const http::ResponseHead& head, std::uint64_t signed_size) {
  if (head.status < 200 || head.status > 299) {
    return fail("the download failed (" + std::to_string(head.status) + " " +
                std::string(http::reason_phrase(head.status)) + ")");
  }
  if (head.content_length && *head.content_length != signed_size) {
    return fail("the file on the server is " + std::to_string(*head.content_length) + " bytes, not the " +
                std::to_string(signed_size) + " that were signed");
  }
  return {};
}

namespace {

class PackageWriter final : public http::BodyReader {
public:
  PackageWriter(fs::path dir, std::string part_prefix, std::uint64_t size)
      : dir_(std::move(dir)), part_prefix_(std::move(part_prefix)), size_(size) {}

  Result<void> on_head(const http::ResponseHead& head) override {
    if (auto r = check_download_head(head, size_); !r) return r;
    auto file = detail::OutFile::create_unique(dir_, part_prefix_, ".part");
    if (!file) return fail(file.error());
    file_.emplace(std::move(*file));
    return {};
  }

  Result<void> on_piece(std::span<const std::uint8_t> piece) override {
    received_ += piece.size();
    if (received_ > size_) {
      // Cut off at the first piece that crosses the signed size; none of it is kept.
      discard();
      return fail("the file is larger than the signed size");
    }
    sha_.update(piece);
    return file_->write_all({reinterpret_cast<const char*>(piece.data()), piece.size()});
  }

  /// Closes the part file; returns its path when there is one.
  std::optional<fs::path> close() {
    if (!file_) return std::nullopt;
    (void)file_->close();
    return file_->path();
  }

  void discard() {
    if (auto path = close()) remove_quietly(*path);
    file_.reset();
  }

  std::uint64_t received() const { return received_; }
  std::string digest_hex() { return common::hex_encode(sha_.finish()); }

private:
  fs::path dir_;
  std::string part_prefix_;
  std::uint64_t size_;
  std::uint64_t received_ = 0;
  crypto::Sha256 sha_;
  std::optional<detail::OutFile> file_;
};

}  // namespace

asio::awaitable<Result<StagedPackage>> download_update(UpdateSettings settings, Offer offer) {
  if (auto ok = check_offer(offer, settings.running_version, settings.release_key); !ok) co_return fail(ok.error());
  const fs::path& dir = settings.staging;
  if (auto ok = detail::ensure_private_dir(dir, 2); !ok) co_return fail(ok.error());
  auto lock = InstallLock::take(dir);
  if (!lock) co_return fail(lock.error());

  const std::string package = package_name(offer.version);
  const fs::path package_path = dir / package;
  remove_leftover_parts(dir, package);

  auto executor = co_await asio::this_coro::executor;
  auto client = http::Client::make(executor, settings.tls);
  if (!client) co_return fail(client.error());

  http::GetOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.total_timeout = settings.total_timeout;
  options.redirect_policy = &update_redirect_policy;
  PackageWriter writer(dir, package + ".", offer.size_bytes);
  auto got = co_await (*client)->get(offer.url, std::move(options), writer);
  if (!got) {
    writer.close();  // what arrived stays until the next attempt
    if (got.error().kind == http::GetError::Kind::transfer) {
      co_return fail(got.error().error.context("downloading the update"));
    }
    co_return fail(got.error().error);
  }

  const std::optional<fs::path> part = writer.close();
  if (!part || writer.received() != offer.size_bytes || writer.digest_hex() != offer.sha256) {
    writer.discard();
    co_return fail("the downloaded file is not the signed release (size or checksum differs)");
  }
  std::error_code ec;
  fs::rename(*part, package_path, ec);
  if (ec) co_return fail(ec.message());
  co_return StagedPackage{package_path, std::move(*lock)};
}

}  // namespace tw::updater
