/*
 * Runs real downloads and checks the result, the error text and what is left in the staging
 * folder. A test sets route to decide the server's answers, builds a signed offer with offer_for
 * and hands it to download, which drives the coroutine on the fixture's io_context. A successful
 * StagedPackage holds the install lock while it lives, so another download into the same folder
 * succeeds only once that package is gone. The cases run from a good body through wrong sizes, cut
 * connections, redirects and refused offers to two installations at once.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>

#include "temp_folder.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/testing/run_until_done.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/crypto/sha256.hpp"
#include "tw/http/testing/https_server.hpp"
#include "tw/updater/updater.hpp"

namespace tw::updater {
namespace {

namespace fs = std::filesystem;
using http::testing::HttpsServer;
using http::testing::Reply;

// Goes into both the signed text and the release key in settings(); the two have to agree for an
// offer to verify.
constexpr std::string_view kLabel = "tarnwick-test-label";

std::string sha256_hex(std::string_view bytes) { return common::hex_encode(crypto::sha256(bytes)); }

// A file that can't be opened reads as an empty string, so a comparison with body fails instead of
// throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Downloads from a local HTTPS server that trusts a test authority, with offers signed at run
/// time. The release is `body`; routes decide what the server really sends.
class DownloadTest : public ::testing::Test {
protected:
  // 200003 bytes in all; the expected error texts below spell out this number, so changing the
  // length means changing them too.
  const std::string body = std::string(200'000, 'r') + "end";

  Offer offer_for(std::string path, std::string version = "1.0.0") const {
    Offer offer{std::move(version), server.url(path), sha256_hex(body), body.size(), ""};
    // The text to sign is built while the signature field is still empty, from the same size and
    // digest that the offer carries.
    offer.signature = common::base64url_encode(key.sign(common::as_bytes(signed_update_text(kLabel, offer))));
    return offer;
  }

  UpdateSettings settings() const {
    UpdateSettings s;
    // Lower than the 1.0.0 that offer_for uses by default, so those offers count as newer.
    s.running_version = "0.9.0";
    s.release_key = ReleaseKey{common::base64url_encode(key.public_key()), std::string(kLabel)};
    s.staging = staging;
    s.tls.extra_roots_pem = server.ca_pem();
    return s;
  }

  Result<StagedPackage> download(const Offer& offer, UpdateSettings s) {
    return io::testing::run_until_done(io, download_update(std::move(s), offer));
  }
  Result<StagedPackage> download(const Offer& offer) { return download(offer, settings()); }

  /// The names in the staging folder, but the lock.
  std::vector<std::string> staged_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads turn a staging folder that does not exist yet into an empty list,
    // which lets a test poll before the download has created it.
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != "install.lock") names.push_back(it->path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> part_files() const {
    auto names = staged_files();
    std::erase_if(names, [](const std::string& n) { return !n.ends_with(".part"); });
    return names;
  }

  boost::asio::io_context io;
  testing::TempFolder temp;
  // Nothing here creates these folders, so a test can tell from their absence that the updater
  // wrote nothing.
  const fs::path staging = temp.path() / "cache" / "Tarnwick" / "updates";
  crypto::SigningKey key = *crypto::SigningKey::generate();
  std::function<Reply(const std::string&)> route = [this](const std::string&) { return http::testing::ok(body); };
  // Looks up route on each request, so assigning a new route changes the answers of the running
  // server. Declared after route, body and key, it is destroyed before them.
  HttpsServer server{[this](const std::string& target) { return route(target); }};
};

TEST_F(DownloadTest, AGoodOfferLandsUnderThePackageNameInAPrivateFolder) {
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "length announced" : "no length");
    route = [&](const std::string&) { return http::testing::ok(body, announce); };
    // Scoped to one pass of the loop: the package and its lock go before the second pass, which
    // then downloads over the file left by the first.
    auto staged = download(offer_for("/release.tar.gz"));
    ASSERT_TRUE(staged.has_value()) << staged.error().text();
    EXPECT_EQ(staged->path, staging / package_name("1.0.0"));
    EXPECT_EQ(read_file(staged->path), body);
    EXPECT_EQ(staged_files(), std::vector<std::string>{package_name("1.0.0")});
    struct stat st {};
    ::stat(staging.c_str(), &st);
    // Masks off the file type bits; 0700 leaves no access for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(package_name("1.0.0"), "tarnwick-1.0.0-linux-x86_64.tar.gz");
}

TEST_F(DownloadTest, TheBodyMustBeTheSignedSizeAndDigest) {
  // The rows fail at different points: an announced length of 200004 is compared with the signed
  // 200003, an unannounced extra byte is caught as an overrun, and a body of 200002 bytes is found
  // short at the end. The row of 200003 x characters has the right size, so its digest alone gives
  // it away.
  const struct {
    const char* name;
    Reply reply;
    std::string want;
    std::size_t parts_left;
  } cases[] = {
      {"announced length differs", http::testing::ok(body + "x"),
       "the file on the server is 200004 bytes, not the 200003 that were signed", 0},
      {"one byte more", http::testing::ok(body + "x", false), "the file is larger than the signed size", 0},
      {"one byte fewer", http::testing::ok(body.substr(1), false),
       "the downloaded file is not the signed release (size or checksum differs)", 0},
      {"another digest", http::testing::ok(std::string(body.size(), 'x')),
       "the downloaded file is not the signed release (size or checksum differs)", 0},
      {"404",
       [] {
         Reply r = http::testing::ok("gone");
         r.status = 404;
         return r;
       }(),
       "the download failed (404 Not Found)", 0},
      {"unknown status",
       [] {
         Reply r = http::testing::ok("?");
         // A status without a registered reason phrase, so the message shows a placeholder in its
         // place.
         r.status = 599;
         return r;
       }(),
       "the download failed (599 <unknown status code>)", 0},
  };
  for (const auto& c : cases) {
    route = [&](const std::string&) { return c.reply; };
    auto staged = download(offer_for("/release.tar.gz"));
    ASSERT_FALSE(staged.has_value()) << c.name;
    EXPECT_EQ(staged.error().text(), c.want) << c.name;
    // Counts packages as well as part files, so zero also means that no rejected body got the
    // final name.
    EXPECT_EQ(staged_files().size(), c.parts_left) << c.name;
  }
}

TEST_F(DownloadTest, ABrokenBodyLeavesItsPartFileForTheNextAttemptToRemove) {
  route = [&](const std::string&) {
    Reply r = http::testing::ok(body.substr(0, 1000));
    r.content_length = body.size();  // the connection ends early
    return r;
  };
  auto staged = download(offer_for("/release.tar.gz"));
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(staged.error().text().starts_with("downloading the update: ")) << staged.error().text();
  const auto parts = part_files();
  ASSERT_EQ(parts.size(), 1u);
  // The bytes that arrived before the break are kept as they were, unlike a complete body that
  // fails its check, which leaves nothing.
  EXPECT_EQ(read_file(staging / parts[0]), body.substr(0, 1000));

  // A part of another version is not this attempt's business; an old package is replaced.
  std::ofstream(staging / (package_name("1.0.1") + ".abcdef.part")) << "other";
  std::ofstream(staging / package_name("1.0.0")) << "stale";
  route = [&](const std::string&) { return http::testing::ok(body); };
  staged = download(offer_for("/release.tar.gz"));
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  EXPECT_EQ(read_file(staged->path), body);
  // The part of the first attempt is gone as well; the one planted for 1.0.1 is all that remains.
  EXPECT_EQ(part_files(), std::vector<std::string>{package_name("1.0.1") + ".abcdef.part"});
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToHttpsAndAtMostFourTimes) {
  route = [&](const std::string& target) {
    // A one-digit target counts down: /4 leads to /3, /2, /1 and /0, which serves the body after
    // four redirects, while /5 would need a fifth. For /http the subtraction gives a meaningless
    // number, but the size check keeps it out of the countdown.
    const int hop = target[1] - '0';
    if (target.size() == 2 && hop > 0) return http::testing::redirect("/" + std::to_string(hop - 1));
    if (target == "/http") return http::testing::redirect("http://127.0.0.1:1/0");
    return http::testing::ok(body);
  };
  {
    auto four = download(offer_for("/4"));  // holds the install lock until it goes
    EXPECT_TRUE(four.has_value()) << four.error().text();
  }

  const struct {
    const char* path;
    const char* want;
  } refused[] = {
      {"/5", "too many redirects"},
      {"/http", "a redirect to a non-https address"},
  };
  for (const auto& c : refused) {
    auto staged = download(offer_for(c.path));
    ASSERT_FALSE(staged.has_value()) << c.path;
    EXPECT_TRUE(staged.error().text().starts_with("downloading the update: ")) << staged.error().text();
    EXPECT_TRUE(staged.error().text().ends_with(c.want)) << staged.error().text();
  }
}

TEST_F(DownloadTest, FailuresBeforeTheResponseAreDownloadFailures) {
  Offer scheme_only = offer_for("/");
  scheme_only.url = "https://";
  // The url changed after offer_for signed the offer, so it is signed again; the failure should
  // come from the address, not from a stale signature.
  scheme_only.signature = common::base64url_encode(key.sign(common::as_bytes(signed_update_text(kLabel, scheme_only))));

  UpdateSettings untrusting = settings();
  // Without the test authority's certificate the client has no reason to accept the server's, so
  // the TLS handshake fails.
  untrusting.tls.extra_roots_pem.clear();

  for (auto [name, offer, s] : {std::tuple{"scheme alone", scheme_only, settings()},
                                std::tuple{"unknown authority", offer_for("/"), untrusting}}) {
    auto staged = download(offer, s);
    ASSERT_FALSE(staged.has_value()) << name;
    const std::string& text = staged.error().text();
    // The prefix is 24 characters long, so a longer text means that a cause follows it.
    EXPECT_TRUE(text.starts_with("downloading the update: ") && text.size() > 24) << name << ": " << text;
  }
}

TEST_F(DownloadTest, ARefusedOfferLeavesTheStagingFolderUntouched) {
  Offer old = offer_for("/");
  // The signature was made for 1.0.0 and is not renewed, yet the expected error is about the
  // version: 0.1.0 is below the running 0.9.0.
  old.version = "0.1.0";
  auto staged = download(old);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().text(), "version 0.1.0 is not newer than 0.9.0");
  EXPECT_FALSE(fs::exists(staging.parent_path()));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, ASecondInstallationWhileOneRunsIsRefused) {
  std::promise<void> release;
  route = [&](const std::string&) {
    Reply r = http::testing::ok(body);
    // A promise gives out its future once and throws on a second call, so this route can serve a
    // single request; it is replaced before the next download starts.
    r.hold = release.get_future().share();
    r.hold_after = 1000;
    return r;
  };
  std::optional<Result<StagedPackage>> first;
  auto slow = [&, s = settings(), o = offer_for("/slow")]() -> boost::asio::awaitable<void> {
    // first stays empty until the download has ended either way, which is what the loops below
    // wait on.
    first.emplace(co_await download_update(s, o));
  };
  boost::asio::co_spawn(io, slow, boost::asio::detached);
  // Run until the first download is under way (its part file exists).
  while (part_files().empty() && !first) io.run_one();
  // The loop above also stops if the download ends early; the rest of the test needs it still
  // running and holding the lock.
  ASSERT_FALSE(first.has_value()) << (first->has_value() ? "done" : first->error().text());

  route = [&](const std::string&) { return http::testing::ok(body); };
  // This runs on the same io_context as the held download, which cannot complete meanwhile because
  // the rest of its body waits for the promise.
  auto second = download(offer_for("/fast"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "an update is already being installed");

  // Another version's install is refused as well: the lock is the staging folder's.
  auto other = download(offer_for("/fast", "1.0.1"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "an update is already being installed");

  release.set_value();
  while (!first) io.run_one();
  ASSERT_TRUE(first->has_value()) << first->error().text();
  // The two refused attempts did not disturb the part file of the running one.
  EXPECT_EQ(read_file((*first)->path), body);
}

TEST_F(DownloadTest, AnInstallationFromOutsideAnInstalledReleaseStopsAfterTheDownload) {
  UpdateSettings s = settings();
  s.program = temp.path() / "bin" / "tarnwick";  // not inside a release folder
  Updater updater(s);
  // The download itself succeeds here; the installation fails afterwards, on where the program
  // lies, so the package stays in staging.
  auto installed = io::testing::run_until_done(io, updater.install(offer_for("/release.tar.gz")));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text(),
            "this copy of Tarnwick cannot update itself: it does not run from an installed release");
  EXPECT_TRUE(fs::exists(staging / package_name("1.0.0")));
  EXPECT_TRUE(InstallLock::take(staging).has_value()) << "a failed installation lets go of the lock";
}

}  // namespace
}  // namespace tw::updater
