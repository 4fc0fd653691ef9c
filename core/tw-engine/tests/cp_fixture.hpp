#pragma once
// The stand-in control-plane service in this process on a free loopback port, with two accounts
// whose passwords hash cheaply, for the engine's control-plane tests.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tw/control_plane/service.hpp"
#include "tw/control_plane/testing/clients.hpp"

namespace tw::engine::testing {

inline constexpr const char* kAlice = "alice@example.test";
inline constexpr const char* kBob = "bob@example.test";
inline constexpr const char* kPassword = "correct horse battery";

class CpServiceTest : public ::testing::Test {
protected:
  /// Alice and Bob, hashed at the least Argon2id cost so that signing in is quick here.
  static control_plane::ServiceConfig two_accounts() {
    static const std::string hash = [] {
      std::array<char, crypto_pwhash_STRBYTES> out{};
      if (sodium_init() < 0 || crypto_pwhash_str(out.data(), kPassword, std::strlen(kPassword),
                                                 crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) != 0) {
        std::abort();
      }
      return std::string(out.data());
    }();
    control_plane::ServiceConfig config;
    config.test_hooks = true;
    config.accounts.push_back(control_plane::AccountSeed{kAlice, {}, hash, "Alice", {}, true});
    config.accounts.push_back(control_plane::AccountSeed{kBob, {}, hash, "Bob", {}, false});
    return config;
  }

  void start(control_plane::ServiceConfig config = two_accounts()) {
    auto s = control_plane::Service::start(std::move(config));
    ASSERT_TRUE(s) << s.error().text();
    service = std::move(*s);
    http = std::make_unique<control_plane::testing::HttpClient>(service->base_url(), service->ca_pem());
  }

  control_plane::testing::SignedIn sign_in(const char* who) {
    return control_plane::testing::sign_in(*http, who, kPassword);
  }

  void SetUp() override { start(); }

  std::unique_ptr<control_plane::Service> service;
  std::unique_ptr<control_plane::testing::HttpClient> http;
};

}  // namespace tw::engine::testing
