#pragma once
// A service started in this process on a free loopback port, with two accounts, and clients for it.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include <memory>

#include "tw/control_plane/service.hpp"
#include "tw/control_plane/testing/clients.hpp"

namespace tw::control_plane::testing {

inline constexpr const char* kAlice = "alice@example.test";
inline constexpr const char* kBob = "bob@example.test";
inline constexpr const char* kPassword = "correct horse battery";

class ServiceTest : public ::testing::Test {
protected:
  /// The accounts of alice and bob, which tests change before `start`. Their hash carries the
  /// least Argon2id cost, so that signing in is quick here; the service's own hashes cost more.
  static ServiceConfig two_accounts() {
    static const std::string hash = [] {
      std::array<char, crypto_pwhash_STRBYTES> out{};
      if (sodium_init() < 0 || crypto_pwhash_str(out.data(), kPassword, std::strlen(kPassword),
                                                 crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) != 0) {
        std::abort();
      }
      return std::string(out.data());
    }();
    ServiceConfig config;
    config.accounts.push_back(AccountSeed{kAlice, {}, hash, "Alice", {}, true});
    config.accounts.push_back(AccountSeed{kBob, {}, hash, "Bob", {}, false});
    return config;
  }

  void start(ServiceConfig config = two_accounts()) {
    auto s = Service::start(std::move(config));
    ASSERT_TRUE(s) << s.error().text();
    service = std::move(*s);
    http = std::make_unique<HttpClient>(service->base_url(), service->ca_pem());
  }

  void SetUp() override { start(); }

  std::unique_ptr<Service> service;
  std::unique_ptr<HttpClient> http;
};

}  // namespace tw::control_plane::testing
