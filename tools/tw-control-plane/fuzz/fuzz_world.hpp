#pragma once
// A fresh service core for each fuzz input, set up as clients leave it: two users signed in, a
// device each with its signaling attached, and a session requested from the first to the second.
// Inputs name what a client would know through placeholders, replaced before use:
//   @TOKEN@ the first user's access token   @DEV@ / @VIEWER@ its device   @HOST@ the other device
//   @PUB@ the other device's public id      @SID@ the session             @REFRESH@ a refresh token

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/labels.hpp"

namespace tw::control_plane::fuzzing {

/// Takes what is sent to a device and forgets it.
class NullSink final : public SignalSink {
public:
  void send(std::string) override {}
  void close() override {}
};

struct World {
  std::unique_ptr<Core> core;
  std::string token, refresh, viewer, host, host_public_id, sid;
  crypto::SigningKey viewer_key = *crypto::SigningKey::generate();
  crypto::SigningKey host_key = *crypto::SigningKey::generate();
  std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();

  World() {
    ServiceConfig config;
    config.test_hooks = true;
    config.relays = {RelayInfo{"eu-1", "eu", "relay.example.test", 3478, 443, "t1"},
                     RelayInfo{"us-1", "us", "127.0.0.1", 3479, 0, "t2"}};
    config.stun = {"127.0.0.1:3478"};
    config.accounts = {AccountSeed{"alice@example.test", {}, hash(), "Alice", {}, true},
                       AccountSeed{"bob@example.test", {}, hash(), "Bob", {}, false}};
    core = std::move(*Core::make(config, [](std::chrono::milliseconds, std::function<void()>) {}));
    const json::Value alice =
        call("POST", "/v1/auth/login", R"({"email":"alice@example.test","password":"fuzz password"})");
    const json::Value bob =
        call("POST", "/v1/auth/login", R"({"email":"bob@example.test","password":"fuzz password"})");
    token = text(alice, "access_token");
    refresh = text(alice, "refresh_token");
    viewer = text(enrol(alice, viewer_key), "id");
    const json::Value host_device = enrol(bob, host_key);
    host = text(host_device, "id");
    host_public_id = text(host_device, "public_id");
    core->attach(viewer, sink);
    core->attach(host, sink);
    sid = text(call("POST", "/v1/sessions",
                    R"({"device_id":")" + viewer + R"(","target":")" + host_public_id + R"(","mode":"full"})", token),
               "session_id");
  }

  /// `input` with its placeholders replaced.
  std::string fill(std::string_view input) const {
    static constexpr std::string_view kNames[] = {"@TOKEN@", "@REFRESH@", "@DEV@", "@VIEWER@",
                                                  "@HOST@",  "@PUB@",     "@SID@"};
    const std::string* values[] = {&token, &refresh, &viewer, &viewer, &host, &host_public_id, &sid};
    std::string out;
    out.reserve(input.size());
    while (!input.empty()) {
      bool replaced = false;
      if (input[0] == '@') {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
          if (input.starts_with(kNames[i])) {
            out += *values[i];
            input.remove_prefix(kNames[i].size());
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) {
        out += input[0];
        input.remove_prefix(1);
      }
    }
    return out;
  }

  json::Value call(std::string_view method, std::string_view target, std::string body, std::string_view bearer = {}) {
    auto request = parse_target(target);
    request->method = std::string(method);
    request->body = std::move(body);
    if (!bearer.empty()) request->authorization = "Bearer " + std::string(bearer);
    auto value = json::parse(core->handle(*request).body);
    return value ? *value : json::Value();
  }

private:
  /// The least Argon2id cost, as the service's tests use: each input signs in twice.
  static const std::string& hash() {
    static const std::string h = [] {
      std::array<char, crypto_pwhash_STRBYTES> out{};
      const char* password = "fuzz password";
      if (sodium_init() < 0 || crypto_pwhash_str(out.data(), password, std::strlen(password),
                                                 crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) != 0) {
        std::abort();
      }
      return std::string(out.data());
    }();
    return h;
  }

  static std::string text(const json::Value& v, std::string_view key) {
    const auto* member = v.find(key);
    return member && member->as_string() ? *member->as_string() : std::string();
  }

  json::Value enrol(const json::Value& signed_in, const crypto::SigningKey& key) {
    const auto* user = signed_in.find("user");
    const std::string user_id = user ? text(*user, "id") : std::string();
    const std::string public_key = common::base64url_encode(key.public_key());
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string signed_text =
        std::string(labels::kEnrolment) + public_key + ":" + user_id + ":" + std::to_string(now);
    const std::string body = R"({"name":"pc","os":"linux","version":"0.9.0","public_key":")" + public_key +
                             R"(","signature":")" + common::base64url_encode(key.sign(common::as_bytes(signed_text))) +
                             R"(","timestamp":)" + std::to_string(now) + "}";
    return call("POST", "/v1/devices", body, text(signed_in, "access_token"));
  }
};

}  // namespace tw::control_plane::fuzzing
