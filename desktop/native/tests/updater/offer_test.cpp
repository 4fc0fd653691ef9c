#include <gtest/gtest.h>

#include <functional>

#include "tw/common/encoding.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/updater/updater.hpp"

namespace tw::updater {
namespace {

using common::as_bytes;
using common::base64url_decode;
using common::base64url_encode;

TEST(ParseVersion, ReadsThreeDecimalNumbersAndNothingElse) {
  const struct {
    std::string_view text;
    std::optional<Version> want;
  } cases[] = {
      {"0.9.0", Version{0, 9, 0}},
      {"01.002.3", Version{1, 2, 3}},
      {"4294967295.0.0", Version{4294967295u, 0, 0}},
      {"0000000000000.0.0001", Version{0, 0, 1}},  // 20 bytes
      {"00000000000000.0.0001", std::nullopt},     // 21 bytes
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"1..0", std::nullopt},
      {".1.0", std::nullopt},
      {"1.0.", std::nullopt},
      {"1.0.0-beta", std::nullopt},
      {"+1.0.0", std::nullopt},
      {"v1.0.0", std::nullopt},
      {"1.0.4294967296", std::nullopt},
      {"1.0. 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  EXPECT_LT(*parse_version("0.9.0"), *parse_version("0.10.0"));
  EXPECT_LT(*parse_version("0.9.9"), *parse_version("1.0.0"));
}

TEST(SignedUpdateText, IsLabelPlatformVersionChecksumAndSizeJoinedByColons) {
  const Offer offer{"1.2.3", "https://x/", std::string(64, 'a'), 42, ""};
  EXPECT_EQ(signed_update_text("tarnwick-release-v1", offer),
            "tarnwick-release-v1:linux:1.2.3:" + std::string(64, 'a') + ":42");
}

/// Offers signed at run time with a key made for the test.
class CheckOffer : public ::testing::Test {
protected:
  static constexpr std::string_view kLabel = "tarnwick-test-label";
  static_assert(kLabel.size() == 19);

  Offer signed_offer(Offer offer, const crypto::SigningKey& by, std::string_view label = kLabel) const {
    const std::string text = signed_update_text(label, offer);
    offer.signature = base64url_encode(by.sign(as_bytes(text)));
    return offer;
  }
  Offer base() const { return {"1.0.0", "https://updates.example/tarnwick.tar.gz", std::string(64, '0'), 1000, ""}; }
  Result<void> check(const Offer& offer, std::string_view running = "0.9.0") const {
    return check_offer(offer, running, ReleaseKey{base64url_encode(key.public_key()), std::string(kLabel)});
  }

  crypto::SigningKey key = *crypto::SigningKey::generate();
};

TEST_F(CheckOffer, EveryRefusalOfAWellSignedOfferInOrder) {
  const std::string ok;
  const struct {
    const char* name;
    std::function<void(Offer&)> change;
    std::string want;  // empty: accepted
    std::string running = "0.9.0";
  } cases[] = {
      {"newer minor as numbers", [](Offer& o) { o.version = "0.10.0"; }, ok},
      {"newer major", [](Offer& o) { o.version = "1.0.0"; }, ok},
      {"same version", [](Offer& o) { o.version = "0.9.0"; }, "version 0.9.0 is not newer than 0.9.0"},
      {"older version", [](Offer& o) { o.version = "0.8.12"; }, "version 0.8.12 is not newer than 0.9.0"},
      {"texts as given", [](Offer& o) { o.version = "00.9.0"; }, "version 00.9.0 is not newer than 0.9.0"},
      {"unreadable offer", [](Offer& o) { o.version = "1.0.0-beta"; }, "the version numbers are not understood"},
      {"unreadable running", [](Offer&) {}, "the version numbers are not understood", "0.9"},
      // The version check comes first: a bad address does not matter yet.
      {"version before address",
       [](Offer& o) {
         o.version = "0.1.0";
         o.url = "ftp://x";
       },
       "version 0.1.0 is not newer than 0.9.0"},
      {"500-byte address", [](Offer& o) { o.url = "https://" + std::string(492, 'a'); }, ok},
      {"501-byte address", [](Offer& o) { o.url = "https://" + std::string(493, 'a'); },
       "the download address is not an https address"},
      {"scheme in capitals", [](Offer& o) { o.url = "HTTPS://x/"; }, "the download address is not an https address"},
      {"plain http", [](Offer& o) { o.url = "http://x/"; }, "the download address is not an https address"},
      {"a blank", [](Offer& o) { o.url = "https://x/a b"; }, "the download address is not an https address"},
      {"a tab", [](Offer& o) { o.url = "https://x/\tb"; }, "the download address is not an https address"},
      {"no-break space", [](Offer& o) { o.url = "https://x/\u00a0"; }, "the download address is not an https address"},
      {"line separator", [](Offer& o) { o.url = "https://x/\u2028"; }, "the download address is not an https address"},
      {"next line (C1)", [](Offer& o) { o.url = "https://x/\u0085"; }, "the download address is not an https address"},
      {"delete", [](Offer& o) { o.url = "https://x/\x7f"; }, "the download address is not an https address"},
      {"other letters are fine", [](Offer& o) { o.url = "https://x/caf\u00e9"; }, ok},
      {"scheme alone", [](Offer& o) { o.url = "https://"; }, ok},
      {"upper-case digit", [](Offer& o) { o.sha256[10] = 'A'; }, "the file checksum is malformed"},
      {"63 digits", [](Offer& o) { o.sha256.pop_back(); }, "the file checksum is malformed"},
      {"65 digits", [](Offer& o) { o.sha256 += "0"; }, "the file checksum is malformed"},
      {"size 0", [](Offer& o) { o.size_bytes = 0; }, "the installer size is not acceptable"},
      {"size 1", [](Offer& o) { o.size_bytes = 1; }, ok},
      {"size 300 MiB", [](Offer& o) { o.size_bytes = 314'572'800; }, ok},
      {"size 300 MiB + 1", [](Offer& o) { o.size_bytes = 314'572'801; }, "the installer size is not acceptable"},
  };
  for (const auto& c : cases) {
    Offer offer = base();
    c.change(offer);
    const auto got = check(signed_offer(offer, key), c.running);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST_F(CheckOffer, SignatureRefusals) {
  const std::string not_signed = "this update is not signed by the Tarnwick release key and will not be installed";
  const Offer good = signed_offer(base(), key);
  ASSERT_TRUE(check(good).has_value());

  auto with_signature = [&](std::string signature) {
    Offer o = good;
    o.signature = std::move(signature);
    return o;
  };
  auto signed_then_changed = [&](std::function<void(Offer&)> change) {
    Offer o = good;
    change(o);
    return o;
  };
  Offer as_windows = base();
  as_windows.signature =
      base64url_encode(key.sign(as_bytes(std::string(kLabel) + ":windows:1.0.0:" + std::string(64, '0') + ":1000")));

  const struct {
    const char* name;
    Offer offer;
    std::string want;
  } cases[] = {
      {"padded", with_signature(good.signature + "=="), "the release signature is not valid"},
      {"plus", with_signature("+" + good.signature.substr(1)), "the release signature is not valid"},
      {"slash", with_signature("/" + good.signature.substr(1)), "the release signature is not valid"},
      {"63 bytes", with_signature(base64url_encode(std::vector<std::uint8_t>(63, 1))),
       "the release signature has the wrong length"},
      {"empty", with_signature(""), "the release signature has the wrong length"},
      {"another size", signed_then_changed([](Offer& o) { o.size_bytes = 999; }), not_signed},
      {"another version", signed_then_changed([](Offer& o) { o.version = "1.0.1"; }), not_signed},
      {"another checksum", signed_then_changed([](Offer& o) { o.sha256[0] = '1'; }), not_signed},
      // The address is not signed: the size and the digest decide what is installed.
      {"another address", signed_then_changed([](Offer& o) { o.url = "https://elsewhere/"; }), ""},
      {"another key", signed_offer(base(), *crypto::SigningKey::generate()), not_signed},
      {"another label", signed_offer(base(), key, "tarnwick-other-labl"), not_signed},
      {"another platform word", as_windows, not_signed},
  };
  for (const auto& c : cases) {
    const auto got = check(c.offer);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST_F(CheckOffer, AMalformedBuiltInKeyRefusesEveryOffer) {
  const Offer offer = signed_offer(base(), key);
  auto with_key = [&](std::string k) {
    return check_offer(offer, "0.9.0", ReleaseKey{std::move(k), std::string(kLabel)});
  };

  auto undecodable = with_key("not base64url!");
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_TRUE(undecodable.error().text().starts_with("release key: ")) << undecodable.error().text();

  auto short_key = with_key(base64url_encode(std::vector<std::uint8_t>(31, 7)));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().text(), "release key has the wrong length");

  // y = 2^255 - 19 + 1 is no field element: the point does not decompress.
  std::vector<std::uint8_t> off_curve(32, 0xff);
  off_curve[0] = 0xee;
  off_curve[31] = 0x7f;
  auto not_a_point = with_key(base64url_encode(off_curve));
  ASSERT_FALSE(not_a_point.has_value());
  EXPECT_TRUE(not_a_point.error().text().starts_with("release key: ")) << not_a_point.error().text();

  // The offer's own faults are found first.
  Offer old = offer;
  old.version = "0.1.0";
  EXPECT_EQ(check_offer(old, "0.9.0", ReleaseKey{"x", std::string(kLabel)}).error().text(),
            "version 0.1.0 is not newer than 0.9.0");
}

TEST(BuiltInReleaseKey, IsAUsableKeyWithItsLabel) {
  const ReleaseKey key = built_in_release_key();
  EXPECT_EQ(key.label.size(), 19u);
  const auto bytes = base64url_decode(key.key);
  ASSERT_TRUE(bytes && bytes->size() == 32) << key.key;
  crypto::Ed25519PublicKey pk;
  std::copy(bytes->begin(), bytes->end(), pk.begin());
  EXPECT_TRUE(crypto::is_valid_public_key(pk));
}

TEST(UpdateRedirectPolicy, FollowsFourHttpsRedirectsAndNoOther) {
  std::vector<std::string> chain{"https://a/"};
  for (int redirect = 1; redirect <= 4; ++redirect) {
    EXPECT_TRUE(update_redirect_policy(chain, "https://b/").has_value()) << redirect;
    chain.push_back("https://b/");
  }
  EXPECT_EQ(update_redirect_policy(chain, "https://b/").error().text(), "too many redirects");
  EXPECT_EQ(update_redirect_policy({chain.data(), 1}, "http://b/").error().text(), "a redirect to a non-https address");
  EXPECT_EQ(update_redirect_policy({chain.data(), 1}, "ftp://b/").error().text(), "a redirect to a non-https address");
}

}  // namespace
}  // namespace tw::updater
