#pragma once
// Engines of their own (data folder, secure store, test platform) against the stand-in service in
// this process, for the tests of enrolment, signaling and the session flows.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>

#include "control_plane/cp_signaling.hpp"
#include "control_plane/enrolment.hpp"
#include "cp_fixture.hpp"
#include "engine/engine_parts.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/common/testing/temp_dir.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/platform/testing/fakes.hpp"

namespace tw::engine::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::TempDir;
using control_plane::testing::SignedIn;

/// One PC: its folders, secure store, platform and engine, and the lines its loop emitted.
struct Pc {
  TempDir dir{"tw-cp-engine"};
  std::shared_ptr<crypto::SecureStore> store = *crypto::open_secure_store(dir / "secure");
  std::shared_ptr<platform::testing::FakePlatform> platform = std::make_shared<platform::testing::FakePlatform>();
  /// The platform the engine runs on when not the fake one (the X11 platform on Xvfb).
  std::shared_ptr<platform::Platform> real_platform;
  std::shared_ptr<EngineParts> engine;

  std::mutex mutex;
  std::vector<std::string> lines;
  std::size_t diagnostics(std::string_view prefix) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::string last_line() {
    std::lock_guard lock(mutex);
    return lines.empty() ? std::string() : lines.back();
  }

  fs::path device_json() const { return dir / "data" / "device.json"; }
  OwnIdentity identity() const {
    auto id = engine->identity();
    return id ? *id : OwnIdentity{};
  }
  std::string identity_error() const {
    auto id = engine->identity();
    return id ? std::string() : id.error().text();
  }
  bool hosting() const { return identity().hosting; }
};

class EngineServiceTest : public CpServiceTest {
protected:
  ~EngineServiceTest() override {
    for (auto& pc : pcs_) {
      if (pc.engine) run(pc.engine->shutdown());
    }
  }

  /// A new PC; `loop` false starts its engine without the signaling loop.
  Pc& pc(bool loop = true, std::optional<std::string> wake_address = std::nullopt,
         std::shared_ptr<platform::Platform> real_platform = nullptr) {
    Pc& p = pcs_.emplace_back();
    p.platform->wake_address = std::move(wake_address);
    p.real_platform = std::move(real_platform);
    start(p, loop);
    return p;
  }

  /// Starts (or starts again) the engine of `p`.
  void start(Pc& p, bool loop = true) {
    EngineOptions o;
    o.data_dir = p.dir / "data";
    o.version = "0.9.0";
    o.secure_store = p.store;
    o.platform = p.real_platform ? p.real_platform : p.platform;
    o.cp_tls.extra_roots_pem = service->ca_pem();
    o.loopback_candidates = true;  // two engines of one machine meet over loopback
    o.signaling.enabled = loop;
    o.signaling.time = time;
    o.signaling.diagnostic = [&p](std::string_view line) {
      std::lock_guard lock(p.mutex);
      p.lines.emplace_back(line);
    };
    auto e = EngineParts::start(std::move(o), runtime_.handle());
    ASSERT_TRUE(e) << e.error().text();
    p.engine = *e;
  }

  void stop(Pc& p) {
    run(p.engine->shutdown());
    p.engine.reset();
  }

  void attach(Pc& p, const SignedIn& who) {
    ASSERT_TRUE(p.engine->attach_account(service->base_url(), who.access_token, who.user_id));
  }

  /// Attaches once the loop of `p`, the only one on the virtual clock, waits without an account.
  /// A loop round that began while the account was being attached takes the attach's wake-up as
  /// still to come and, after a failure, tries again at once instead of after its pause.
  void attach_when_waiting(Pc& p, const SignedIn& who) {
    ASSERT_TRUE(control_plane::testing::eventually([&] { return time->sleepers() == 1; }));
    attach(p, who);
  }

  Result<std::shared_ptr<const DeviceEnrolment>> enrol(Pc& p) { return run(ensure_device_registered(p.engine)); }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(runtime_.handle().executor, std::move(task), asio::use_future);
    if (done.wait_for(120s) != std::future_status::ready) throw std::runtime_error("the task did not end");
    return done.get();
  }

  /// The devices of an account, as the account API lists them.
  std::size_t devices_of(const SignedIn& who) {
    const auto list = http->get("/v1/devices", who.access_token).json();
    const auto* devices = list.find("devices");
    return devices && devices->as_array() ? devices->as_array()->size() : 0;
  }

  /// Virtual time for the loop when a test sets it before starting a PC; else the steady clock.
  std::shared_ptr<async::VirtualTime> time;
  Runtime runtime_{2, 2};
  std::list<Pc> pcs_;
};

}  // namespace tw::engine::testing
