// The engine against the stand-in service: enrolment and its file, the heartbeat, the signaling
// loop's back-off and open limit on virtual time, account switches, and TLS with a test authority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine_fixture.hpp"
#include "tw/proto/ticket.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::read_file;
using common::testing::TempDir;
using common::testing::write_file;
using control_plane::HttpFault;
using control_plane::testing::eventually;
using control_plane::testing::SignedIn;

using testing::Pc;
using CpEngineTest = testing::EngineServiceTest;

TEST_F(CpEngineTest, EnrolmentIsMadeOnceAndKeptInTheDeviceFile) {
  const auto alice = sign_in(testing::kAlice);
  Pc& p = pc(false, "aa:bb:cc:dd:ee:01");
  attach(p, alice);
  auto first = enrol(p);
  ASSERT_TRUE(first) << first.error().text();
  const auto& d = **first;
  EXPECT_THAT(d.public_id, ::testing::MatchesRegex("[0-9]{9}"));
  EXPECT_EQ(d.fingerprint, proto::device_fingerprint(d.key->public_key()));
  const auto known = service->device(d.device_id);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->name, "Fake PC");
  EXPECT_EQ(known->os, "linux");
  EXPECT_EQ(known->version, "0.9.0");
  EXPECT_TRUE(eventually([&] { return service->device(d.device_id)->mac == "aa:bb:cc:dd:ee:01"; }));
  EXPECT_EQ(p.identity().device_id, d.device_id);

  // The file: this account's record, indented, written through a temporary file that is gone.
  DeviceFile want;
  want.accounts[alice.user_id] = DeviceRecord{d.device_id, d.public_id, d.fingerprint};
  EXPECT_EQ(read_file(p.device_json()), serialize_device_file(want));
  EXPECT_FALSE(fs::exists(p.dir / "data" / "device.json.tmp"));
  auto seed = p.store->get(device_seed_entry(alice.user_id));
  ASSERT_TRUE(seed && *seed);
  EXPECT_EQ((*seed)->size(), 32u);

  // While enrolled, a call reads no file and asks nothing.
  fs::remove(p.device_json());
  auto again = enrol(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE(fs::exists(p.device_json()));
  ASSERT_TRUE(write_device_file(p.device_json(), want));

  // The next start takes the record from the file: enrolling would fail now, and the wake
  // address is reported all the same.
  stop(p);
  p.platform->wake_address = "aa:bb:cc:dd:ee:02";
  start(p, false);
  attach(p, alice);
  service->add_http_fault(HttpFault{"POST", "/v1/devices", 500, std::nullopt, 0ms, false, -1});
  auto restarted = enrol(p);
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_EQ((*restarted)->device_id, d.device_id);
  EXPECT_EQ((*restarted)->key->public_key(), d.key->public_key());
  EXPECT_TRUE(eventually([&] { return service->device(d.device_id)->mac == "aa:bb:cc:dd:ee:02"; }));
  EXPECT_EQ(devices_of(alice), 1u);
}

TEST_F(CpEngineTest, TheFileIsRewrittenWhenUnreadableOrStaleAndKeepsOtherAccounts) {
  const auto alice = sign_in(testing::kAlice);
  const DeviceRecord other{"dev-of-someone", "123456789", "AA:BB"};

  struct Case {
    const char* what;
    std::function<std::string(const crypto::SigningKey&)> file;
    bool keeps_other;
  };
  const Case cases[] = {
      {"not JSON", [](const crypto::SigningKey&) { return std::string("{\"accounts\": "); }, false},
      {"another account's record only",
       [&](const crypto::SigningKey&) {
         DeviceFile f;
         f.accounts["someone"] = other;
         return serialize_device_file(f);
       },
       true},
      {"this account's record for another key",
       [&](const crypto::SigningKey&) {
         DeviceFile f;
         f.accounts["someone"] = other;
         f.accounts[alice.user_id] = DeviceRecord{"stale-id", "111111111", "00:11"};
         return serialize_device_file(f);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pc& p = pc(false);
    attach(p, alice);
    auto key = load_device_key(*p.store, alice.user_id);
    ASSERT_TRUE(key);
    write_file(p.device_json(), c.file(*key));
    auto d = enrol(p);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ((*d)->fingerprint, proto::device_fingerprint(key->public_key()));
    DeviceFile want;
    want.accounts[alice.user_id] = DeviceRecord{(*d)->device_id, (*d)->public_id, (*d)->fingerprint};
    if (c.keeps_other) want.accounts["someone"] = other;
    auto written = deserialize_device_file(read_file(p.device_json()));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, want);
  }
}

TEST_F(CpEngineTest, EnrolmentFailuresSayWhy) {
  const auto alice = sign_in(testing::kAlice);
  struct Case {
    const char* what;
    std::function<void(Pc&)> arrange;
    std::string text;  ///< empty: only the beginning below is checked
    std::string begins;
  };
  const Case cases[] = {
      {"no account", [](Pc&) {}, "not signed in", ""},
      {"a damaged seed",
       [&](Pc& p) { ASSERT_TRUE(p.store->put(device_seed_entry(alice.user_id), std::vector<std::uint8_t>(31, 7))); },
       "stored device key is damaged", ""},
      {"the service's refusal",
       [&](Pc&) {
         service->add_http_fault(
             HttpFault{"POST", "/v1/devices", 400, R"({"code":"bad_request","message":"No."})", 0ms, false, 1});
       },
       "could not register this device: bad_request: No.", ""},
      {"an answer that is no device record",
       [&](Pc&) {
         service->add_http_fault(HttpFault{"POST", "/v1/devices", 200, R"({"id":7})", 0ms, false, 1});
       },
       "", "could not register this device: "},
      {"a device file that cannot be written",
       [&](Pc& p) { fs::create_directories(p.dir / "data" / "device.json.tmp"); }, "Is a directory (os error 21)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pc& p = pc(false);
    if (std::string(c.what) != "no account") attach(p, alice);
    c.arrange(p);
    auto d = enrol(p);
    ASSERT_FALSE(d);
    if (!c.text.empty()) {
      EXPECT_EQ(d.error().text(), c.text);
    } else {
      EXPECT_THAT(d.error().text(), ::testing::StartsWith(c.begins));
    }
    EXPECT_EQ(p.engine->device().get(), nullptr);
  }
  // The damaged seed stopped before any request: only the two refused or unwritten ones enrolled.
  EXPECT_EQ(devices_of(alice), 1u);
}

TEST_F(CpEngineTest, TwoFirstEnrolmentsAtOnceMakeOneKeyAndOneDevice) {
  const auto alice = sign_in(testing::kAlice);
  Pc& p = pc(false);
  attach(p, alice);
  auto both = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto a = ensure_device_registered(p.engine);
    auto b = ensure_device_registered(p.engine);
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    co_return std::pair{ra ? (*ra)->device_id : ra.error().text(), rb ? (*rb)->device_id : rb.error().text()};
  };
  const auto [a, b] = run(both());
  EXPECT_EQ(a, b);
  EXPECT_EQ(devices_of(alice), 1u);
  auto key = load_device_key(*p.store, alice.user_id);
  ASSERT_TRUE(key);
  EXPECT_EQ(proto::device_fingerprint(key->public_key()), p.identity().fingerprint);
}

TEST_F(CpEngineTest, TheLoopConnectsBeatsAndLetsGoOnSignOut) {
  time = std::make_shared<async::VirtualTime>();
  const auto alice = sign_in(testing::kAlice);
  Pc& p = pc();
  // No account: the loop waits; an attach wakes it at once, without any time passing.
  ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; }));
  attach(p, alice);
  ASSERT_TRUE(eventually([&] { return p.hosting(); }));
  const std::string id = *p.identity().device_id;
  EXPECT_TRUE(eventually([&] { return service->device(id)->online && service->device(id)->heartbeats == 1; }));
  // The heartbeat and the receiver's tick sleep; 30 s later the second heartbeat goes out.
  ASSERT_TRUE(eventually([&] { return time->sleepers() == 2; }));
  time->advance(kHeartbeatPeriod);
  EXPECT_TRUE(eventually([&] { return service->device(id)->heartbeats == 2; }));

  p.engine->clear_account();
  EXPECT_TRUE(eventually([&] { return !service->device(id)->online; })) << "the connection ends";
  EXPECT_FALSE(p.hosting());
  // Leaving pauses 1 s, then no account: nothing more is sent.
  ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; }));
  time->advance(1s);
  time->advance(kHeartbeatPeriod * 2);
  ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; }));
  EXPECT_EQ(service->device(id)->heartbeats, 2u);
}

TEST_F(CpEngineTest, FailedRoundsBackOffAndAConnectionResetsTheWait) {
  time = std::make_shared<async::VirtualTime>();
  const auto alice = sign_in(testing::kAlice);
  Pc& p = pc();
  service->add_http_fault(HttpFault{"GET", "/v1/signal", 503, std::nullopt, 0ms, false, 3});
  attach_when_waiting(p, alice);
  const std::string_view failed = "signaling connect failed: ";

  // Each failed round waits its back-off; a millisecond short of it, nothing is tried.
  auto waits_then_tries = [&](std::chrono::seconds wait, std::size_t failures_before) {
    ASSERT_TRUE(eventually([&] { return p.diagnostics(failed) == failures_before && time->sleepers() == 1; }));
    time->advance(wait - 1ms);
    EXPECT_EQ(p.diagnostics(failed), failures_before);
    EXPECT_EQ(time->sleepers(), 1u);
    time->advance(1ms);
  };
  waits_then_tries(1s, 1);
  waits_then_tries(2s, 2);
  waits_then_tries(4s, 3);
  ASSERT_TRUE(eventually([&] { return p.hosting(); }));
  EXPECT_EQ(p.last_line(),
            "signaling connect failed: signaling connect: The WebSocket handshake was declined by the "
            "remote peer (HTTP 503)");

  // The connection is lost (a newer one of the same device replaces it): a 1 s pause, then a
  // failure right after waits 1 s again, not 8.
  const std::string id = *p.identity().device_id;
  auto intruder = control_plane::testing::WsClient::connect(service->base_url(), {}, id, alice.access_token);
  ASSERT_TRUE(intruder);
  service->add_http_fault(HttpFault{"GET", "/v1/signal", 503, std::nullopt, 0ms, false, 1});
  // The one sleeper can still be the old heartbeat on its way out: wait for the pause itself.
  ASSERT_TRUE(
      eventually([&] { return !p.hosting() && time->sleepers() == 1 && time->next_wake() == time->now() + 1s; }));
  time->advance(1s);
  waits_then_tries(1s, 4);
  EXPECT_TRUE(eventually([&] { return p.hosting(); }));
}

TEST_F(CpEngineTest, AConnectionThatDoesNotOpenIn15SecondsIsGivenUp) {
  time = std::make_shared<async::VirtualTime>();
  const auto alice = sign_in(testing::kAlice);
  Pc& p = pc();
  // The service holds every upgrade far longer than the limit (in real time; the loop's is virtual).
  service->add_http_fault(HttpFault{"GET", "/v1/signal", 0, std::nullopt, 20s, false, -1});
  attach_when_waiting(p, alice);
  ASSERT_TRUE(eventually([&] { return p.engine->device().get() != nullptr && time->sleepers() == 1; }));
  time->advance(kSignalingOpenLimit - 1ms);
  EXPECT_EQ(p.diagnostics("signaling connect failed"), 0u);
  time->advance(1ms);
  ASSERT_TRUE(eventually([&] { return p.diagnostics("signaling connect failed") == 1; }));
  EXPECT_EQ(p.last_line(), "signaling connect failed: signaling connect timed out");
  service->clear_faults();
  ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; }));
  time->advance(1s);
  EXPECT_TRUE(eventually([&] { return p.hosting(); }));
}

TEST_F(CpEngineTest, AnEnrolmentFailureIsShownUntilARetrySucceeds) {
  time = std::make_shared<async::VirtualTime>();
  const auto alice = sign_in(testing::kAlice);
  Pc& p = pc();
  service->add_http_fault(
      HttpFault{"POST", "/v1/devices", 400, R"({"code":"bad_request","message":"No."})", 0ms, false, 1});
  attach_when_waiting(p, alice);
  ASSERT_TRUE(eventually([&] { return !p.identity_error().empty(); }));
  EXPECT_EQ(p.identity_error(), "could not register this device");
  ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; }));
  time->advance(1s);
  ASSERT_TRUE(eventually([&] { return p.hosting(); }));
  EXPECT_EQ(p.engine->enrolment_error().get(), std::nullopt);
}

// A signaling upgrade the service refuses as unauthorised makes the identity say so (the front
// end renews its sign-in on it) until another token is attached; any other refusal leaves the
// identity as it was, not hosting.
TEST_F(CpEngineTest, ARefusedTokenIsReportedUntilAnotherIsAttached) {
  struct Case {
    std::uint16_t status;
    std::string identity_error;
  };
  for (const Case& c : {Case{401, std::string(kSignInRefused)}, Case{503, ""}}) {
    SCOPED_TRACE(c.status);
    time = std::make_shared<async::VirtualTime>();
    const auto alice = sign_in(testing::kAlice);
    Pc& p = pc();
    service->add_http_fault(HttpFault{"GET", "/v1/signal", c.status, std::nullopt, 0ms, false, -1});
    attach_when_waiting(p, alice);
    ASSERT_TRUE(eventually([&] { return p.diagnostics("signaling connect failed") >= 1; }));
    ASSERT_TRUE(eventually([&] { return p.engine->device().get() != nullptr && time->sleepers() == 1; }));
    EXPECT_EQ(p.identity_error(), c.identity_error);
    // Retrying the same token after the back-off changes nothing.
    time->advance(1s);
    ASSERT_TRUE(eventually([&] { return p.diagnostics("signaling connect failed") >= 2 && time->sleepers() == 1; }));
    EXPECT_EQ(p.identity_error(), c.identity_error);

    // A renewed token is tried at once; the connection that opens ends any refusal.
    service->clear_faults();
    attach(p, sign_in(testing::kAlice));
    ASSERT_TRUE(eventually([&] { return p.hosting(); }));
    EXPECT_EQ(p.engine->enrolment_error().get(), std::nullopt);
    stop(p);
  }
}

TEST_F(CpEngineTest, AnotherUserEndsTheConnectionAndEnrolsTheirOwnDevice) {
  time = std::make_shared<async::VirtualTime>();
  const auto alice = sign_in(testing::kAlice);
  const auto bob = sign_in(testing::kBob);
  Pc& p = pc();
  attach(p, alice);
  ASSERT_TRUE(eventually([&] { return p.hosting(); }));
  const std::string alices = *p.identity().device_id;
  auto beats = [&](const std::string& id) { return service->device(id)->heartbeats; };
  // After a connection ends, the one sleeper left may still be its heartbeat on the way out rather
  // than the 1 s pause before the next connection: move time on until the pause has passed.
  auto pause_until_hosting = [&] {
    for (int i = 0; i < 10 && !p.hosting(); ++i) {
      time->advance(1s);
      (void)eventually([&] { return p.hosting(); }, 500ms);
    }
    return p.hosting();
  };
  // Connected and idle: the receiver's tick and the heartbeat sleep.
  ASSERT_TRUE(eventually([&] { return beats(alices) == 1 && time->sleepers() == 2; }));

  // A refreshed token for the same user keeps the connection and its handle.
  const auto handle = p.engine->signaling().get();
  attach(p, sign_in(testing::kAlice));
  time->advance(kHeartbeatPeriod);
  ASSERT_TRUE(eventually([&] { return beats(alices) == 2 && time->sleepers() == 2; }));
  EXPECT_EQ(p.engine->signaling().get(), handle);
  EXPECT_TRUE(service->device(alices)->online);

  // Another user: the connection and its heartbeat end, then (after the 1 s pause) the new user's
  // own device enrols and connects.
  attach(p, bob);
  ASSERT_TRUE(eventually([&] { return !service->device(alices)->online && time->sleepers() == 1; }));
  EXPECT_FALSE(p.hosting());
  ASSERT_TRUE(pause_until_hosting());
  const std::string bobs = *p.identity().device_id;
  EXPECT_NE(bobs, alices);
  EXPECT_EQ(service->device(bobs)->user_id, bob.user_id);
  ASSERT_TRUE(eventually([&] { return beats(bobs) == 1 && time->sleepers() == 2; }));
  time->advance(kHeartbeatPeriod);
  ASSERT_TRUE(eventually([&] { return beats(bobs) == 2; }));
  EXPECT_EQ(beats(alices), 2u) << "alice's heartbeat ended with her connection";
  auto file = deserialize_device_file(read_file(p.device_json()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->accounts.at(alice.user_id).device_id, alices);
  EXPECT_EQ(file->accounts.at(bob.user_id).device_id, bobs);

  // Signed out: the connection ends; signing in again takes the same device back from the file.
  p.engine->clear_account();
  ASSERT_TRUE(eventually([&] { return !service->device(bobs)->online && time->sleepers() == 1; }));
  attach(p, alice);
  ASSERT_TRUE(pause_until_hosting());
  EXPECT_EQ(p.identity().device_id, alices);
}

TEST_F(CpEngineTest, OverHttpsAndWssWithTheTestAuthority) {
  service.reset();
  auto config = two_accounts();
  config.tls = true;
  CpServiceTest::start(config);
  ASSERT_THAT(service->base_url(), ::testing::StartsWith("https://"));
  const auto alice = sign_in(testing::kAlice);
  Pc& trusting = pc();
  attach(trusting, alice);
  ASSERT_TRUE(eventually([&] { return trusting.hosting(); }));
  EXPECT_TRUE(eventually([&] { return service->device(*trusting.identity().device_id)->online; }));

  // Without the authority among its roots the engine refuses the service's certificate.
  Pc& other = pc(false);
  stop(other);
  EngineOptions o;
  o.data_dir = other.dir / "data";
  o.version = "0.9.0";
  o.secure_store = other.store;
  o.platform = other.platform;
  o.signaling.enabled = false;
  auto plain = EngineParts::start(std::move(o), runtime_.handle());
  ASSERT_TRUE(plain);
  other.engine = *plain;
  attach(other, alice);
  auto refused = enrol(other);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(),
              ::testing::StartsWith("could not register this device: the service is unreachable: "));
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("certificate"));
}

}  // namespace
}  // namespace tw::engine
