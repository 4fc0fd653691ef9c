/*
 * Drives whole engines on a temporary data folder, a secure store in it and a fake platform, and
 * compares return values, files on disk and polled events with what a caller should see. The
 * fixture starts its engines with the signaling loop off, so a test fills the account, enrolment,
 * signaling and session slots by hand before it calls the method in question. Engine work runs on
 * the fixture's runtime threads, so the test thread waits through `run`, `events`, `eventually` or
 * a recording sink. Tests about delays use virtual time and wait for a sleeper before they advance
 * it.
 */
#include "engine/engine_parts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <numeric>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "control_plane/cp_signaling.hpp"
#include "transfers/file_commands.hpp"
#include "transfers/transfers.hpp"
#include "tw/common/async/task_failure.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/common/testing/temp_dir.hpp"
#include "tw/crypto/pake.hpp"
#include "tw/crypto/random.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/config_file.hpp"
#include "tw/http/testing/https_server.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "tw/session/viewer.hpp"
#include "viewing/viewing.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::read_file;
using common::testing::TempDir;
using common::testing::write_file;

/// Waits (at most 10 s) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tried before the deadline is looked at, so one that already holds returns at
  // once. It may be called many times, so a condition with side effects has to collect its results
  // across calls.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// A secure store whose reads fail.
class BrokenStore final : public crypto::SecureStore {
public:
  // Starting an engine reads the permanent password's record, so a failing read alone is enough to
  // make the start fail with this text.
  Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view) override {
    return fail("the store cannot be unsealed");
  }
  Result<void> put(std::string_view, std::span<const std::uint8_t>) override { return fail("read-only"); }
  Result<void> remove(std::string_view) override { return fail("read-only"); }
};

/// Records the sessions the engine ended.
class EndRecorder final : public session::FrameSink {
public:
  void on_frame(const std::string&, const session::ViewerFrame&) override {}
  // May be called on a runtime thread while the test thread sits in `wait_for`, hence the lock and
  // the wake-up.
  void on_end(const std::string& id) override {
    std::lock_guard lock(mutex_);
    ended_.push_back(id);
    cv_.notify_all();
  }
  /// The ended ids once there are `n` of them (waiting at most 10 s).
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The wait ends at `n` or more, or when time runs out. The caller then gets whatever has
    // arrived, so a missing end shows as a failed comparison instead of a hang, and one end too
    // many shows as well if it is already recorded.
    cv_.wait_for(lock, 10s, [&] { return ended_.size() >= n; });
    return ended_;
  }

private:
  // Guards `ended_`, and is the mutex `cv_` waits with.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> ended_;
};

bool is_code_character(char c) { return crypto::kCodeAlphabet.find(c) != std::string_view::npos; }

class EngineTest : public ::testing::Test {
protected:
  // The body runs before the members are destroyed, so `runtime_` still has its workers to carry
  // out the shutdowns. `run` blocks until each shutdown is over, which keeps engine tasks from
  // outliving the store and folder they use.
  ~EngineTest() override {
    for (auto& e : engines_) run(e->shutdown());
  }

  // Engines started from these options share one data folder, store and platform. A test that
  // starts several engines gives each a folder of its own by changing `data_dir`.
  EngineOptions options() {
    EngineOptions o;
    o.data_dir = data_dir();
    o.version = "0.9.0";
    o.secure_store = store_;
    o.platform = platform_;
    // These tests set the enrolment and signaling slots by hand; the loop that fills them against a
    // real service is tested with the stand-in.
    o.signaling.enabled = false;
    return o;
  }
  fs::path data_dir() const { return dir_ / "data"; }
  crypto::SecureStore& store() { return *store_; }

  // Records a failure and returns null when the engine does not start, which is why the tests
  // assert the pointer before using it. A started engine goes into `engines_` for the destructor
  // to shut down. Tests that expect the start to fail call `EngineParts::start` themselves.
  std::shared_ptr<EngineParts> start(EngineOptions o) {
    auto e = EngineParts::start(std::move(o), runtime_.handle());
    if (!e) {
      ADD_FAILURE() << "start failed: " << e.error().text();
      return nullptr;
    }
    engines_.push_back(*e);
    return *e;
  }
  std::shared_ptr<EngineParts> start() { return start(options()); }

  // Runs a coroutine on the runtime and blocks the calling thread for its result, so it belongs on
  // the test thread, not on one of the runtime's own workers. An exception from the task comes out
  // of `get`, and a task that hangs ends in an exception after 120 s rather than in an endless
  // `get`.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(runtime_.handle().executor, std::move(task), asio::use_future);
    if (done.wait_for(120s) != std::future_status::ready) throw std::runtime_error("the task did not end");
    return done.get();
  }

  /// Polls the engine's events until `n` have arrived (at most 10 s).
  static std::vector<EngineEvent> events(EngineParts& engine, std::size_t n) {
    std::vector<EngineEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      auto more = engine.poll_events();
      if (more.empty()) std::this_thread::sleep_for(1ms);
      // The whole batch is appended, so the result can hold more than `n` events, and it holds
      // fewer when the deadline passes. Events taken here are gone for later polls, so callers
      // compare the size or the full content.
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }

  // The public id and the fingerprint are fixed and the key is new on each call, so two enrolments
  // can be told apart by their device id. The identity test expects these fixed values.
  static std::shared_ptr<const DeviceEnrolment> enrolment(std::string device_id) {
    auto key = crypto::SigningKey::generate();
    return std::make_shared<const DeviceEnrolment>(
        DeviceEnrolment{std::move(device_id), "123456789", "AA:BB", std::make_shared<const crypto::SigningKey>(*key)});
  }

  // The order of these members matters. `store_` opens a folder inside `dir_`, so `dir_` must be
  // built first. Destruction goes the other way: the engines are released first, then the platform
  // and store, then the runtime, and the folder goes last.
  TempDir dir_{"tw-engine"};
  Runtime runtime_{2, 2};
  std::shared_ptr<crypto::SecureStore> store_ = *crypto::open_secure_store(dir_ / "secure");
  std::shared_ptr<platform::testing::FakePlatform> platform_ = std::make_shared<platform::testing::FakePlatform>();
  std::vector<std::shared_ptr<EngineParts>> engines_;
};

TEST_F(EngineTest, StartsOnAnEmptyDataFolderWithDefaultsAndWritesNothing) {
  auto engine = start();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_TRUE(fs::is_empty(data_dir())) << "no config.json until the settings change";
  // The device name is the one the fake platform reports, and the version is the one given in the
  // options.
  EXPECT_EQ(engine->config(), fresh_engine_config("Fake PC", "0.9.0"));

  // With neither an enrolment nor an enrolment error the identity is still a success: the ids are
  // absent and the fingerprint is empty, but the one-time password is there already.
  auto id = engine->identity();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->device_id, std::nullopt);
  EXPECT_EQ(id->public_id, std::nullopt);
  EXPECT_EQ(id->fingerprint, "");
  EXPECT_EQ(id->name, "Fake PC");
  EXPECT_EQ(id->os, "linux");
  EXPECT_FALSE(id->hosting);
  EXPECT_FALSE(id->unattended);
  EXPECT_EQ(id->one_time_password.size(), 8u);
  EXPECT_TRUE(std::all_of(id->one_time_password.begin(), id->one_time_password.end(), is_code_character));
  EXPECT_TRUE(engine->poll_events().empty());
}

TEST_F(EngineTest, PasswordSetFollowsTheSecureStoreNotTheFile) {
  for (const bool in_store : {true, false}) {
    TempDir dir("tw-engine-populated");
    auto o = options();
    o.data_dir = dir / "data";
    EngineConfig stored = fresh_engine_config("Stored name", "0.1.0");
    // In both rounds the file claims the opposite of what the store holds, so an engine that
    // trusted the file would fail each time.
    stored.password_set = !in_store;
    stored.access_mode = AccessMode::password;
    const std::string text = serialize_engine_config_file(stored);
    write_file(o.data_dir / "config.json", text);
    auto secure = crypto::open_secure_store(dir / "secure");
    ASSERT_TRUE(secure);
    if (in_store) {
      // Two bytes that need not form a usable record: only the presence of an entry under this key
      // decides `password_set`.
      ASSERT_TRUE((*secure)->put(crypto::kPermanentPasswordRecordKey, std::vector<std::uint8_t>{1, 2}));
    }
    o.secure_store = *secure;

    auto engine = start(o);
    ASSERT_TRUE(engine);
    // Of the stored settings, the engine replaces just the password flag and the version, which
    // becomes that of the running engine. The name and the access mode come through as written.
    EngineConfig want = stored;
    want.password_set = in_store;
    want.version = "0.9.0";
    EXPECT_EQ(engine->config(), want);
    EXPECT_EQ(read_file(o.data_dir / "config.json"), text) << "the correction stays in memory";
  }
}

TEST_F(EngineTest, StartFailuresLeaveTheFilesAlone) {
  const fs::path config = data_dir() / "config.json";
  write_file(config, R"({"device_name": 5})");
  auto corrupt = EngineParts::start(options(), runtime_.handle());
  ASSERT_FALSE(corrupt);
  // Column 17 is the `5` itself: the brace, the quoted name of 13 characters, the colon and the
  // space take up columns 1 to 16.
  EXPECT_EQ(corrupt.error().text(),
            config.string() + " is corrupt: invalid type: integer `5`, expected a string at line 1 column 17");
  EXPECT_EQ(read_file(config), R"({"device_name": 5})");

  // Without the corrupt file the next start gets past the settings, so its failure can only come
  // from the store.
  fs::remove(config);
  auto o = options();
  o.secure_store = std::make_shared<BrokenStore>();
  auto sealed = EngineParts::start(o, runtime_.handle());
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "the store cannot be unsealed");

  // A plain file stands where a parent folder is needed, so the data folder cannot be created. The
  // options are made anew to bring back the working store.
  write_file(dir_ / "file", "");
  o = options();
  o.data_dir = dir_ / "file" / "data";
  auto blocked = EngineParts::start(o, runtime_.handle());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "Not a directory (os error 20)");
}

TEST_F(EngineTest, AttachAndClearKeepOrDropTheEnrolment) {
  auto engine = start();
  ASSERT_TRUE(engine);
  // Tells whether `change` raised the account signal. The ticket has to be taken before the change
  // runs, because `raised_since` counts from the ticket on.
  auto changed = [&](auto change) {
    const auto ticket = engine->account_changed().listen();
    change();
    return engine->account_changed().raised_since(ticket);
  };
  auto account = [&] { return engine->account().get(); };

  EXPECT_TRUE(changed([&] { EXPECT_TRUE(engine->attach_account("https://cp.example/", "token-1", "user-a")); }));
  EXPECT_EQ(account()->access_token, "token-1");
  // The trailing slash of the given address is dropped, so this account and the next one, attached
  // without the slash, have the same base.
  EXPECT_EQ(account()->cp.base(), "https://cp.example");
  engine->device().set(enrolment("dev-a"));
  // An empty handle will do, since these tests only ask whether the slot is filled.
  engine->signaling().set(std::make_shared<SignalingHandle>());
  engine->enrolment_error().set("could not register this device: offline");

  // A token refresh for the same user keeps enrolment, its error and the signaling handle.
  EXPECT_TRUE(changed([&] { EXPECT_TRUE(engine->attach_account("https://cp.example", "token-2", "user-a")); }));
  EXPECT_EQ(account()->access_token, "token-2");
  EXPECT_NE(engine->device().get(), nullptr);
  EXPECT_NE(engine->signaling().get(), nullptr);
  EXPECT_EQ(engine->enrolment_error().get(), "could not register this device: offline");

  // Another user drops all three.
  EXPECT_TRUE(changed([&] { EXPECT_TRUE(engine->attach_account("https://cp.example", "token-3", "user-b")); }));
  EXPECT_EQ(account()->user_id, "user-b");
  EXPECT_EQ(engine->device().get(), nullptr);
  EXPECT_EQ(engine->signaling().get(), nullptr);
  EXPECT_EQ(engine->enrolment_error().get(), std::nullopt);

  // Clearing keeps the enrolment error; attaching after a clear counts as a change of user.
  engine->device().set(enrolment("dev-b"));
  engine->signaling().set(std::make_shared<SignalingHandle>());
  engine->enrolment_error().set("kept");
  EXPECT_TRUE(changed([&] { engine->clear_account(); }));
  EXPECT_EQ(account(), std::nullopt);
  EXPECT_EQ(engine->device().get(), nullptr);
  EXPECT_EQ(engine->signaling().get(), nullptr);
  EXPECT_EQ(engine->enrolment_error().get(), "kept");
  EXPECT_TRUE(changed([&] { EXPECT_TRUE(engine->attach_account("https://cp.example", "token-4", "user-b")); }));
  EXPECT_EQ(engine->enrolment_error().get(), std::nullopt);
}

TEST_F(EngineTest, AnAccountWithoutAUsableClientIsRefused) {
  auto o = options();
  // The engine starts with these roots all the same. They matter when attaching needs a client,
  // and a failure there must leave the account unset and the change signal unraised.
  o.cp_tls.extra_roots_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto engine = start(o);
  ASSERT_TRUE(engine);
  const auto ticket = engine->account_changed().listen();
  EXPECT_FALSE(engine->attach_account("https://cp.example", "t", "u"));
  EXPECT_EQ(engine->account().get(), std::nullopt);
  EXPECT_FALSE(engine->account_changed().raised_since(ticket));
}

TEST_F(EngineTest, IdentityFollowsEnrolmentSignalingAndAccessMode) {
  auto engine = start();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->attach_account("https://cp.example", "t", "u"));

  // The account is attached but no device is enrolled yet, so the stored error becomes the result
  // of `identity`.
  engine->enrolment_error().set("could not register this device: the service is unreachable");
  auto failing = engine->identity();
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "could not register this device: the service is unreachable");

  // The error slot is left filled on purpose, to show that it is consulted only while there is no
  // enrolment.
  engine->device().set(enrolment("dev-1"));
  auto enrolled = engine->identity();
  ASSERT_TRUE(enrolled) << "an enrolment wins over a stale error";
  EXPECT_EQ(enrolled->device_id, "dev-1");
  EXPECT_EQ(enrolled->public_id, "123456789");
  EXPECT_EQ(enrolled->fingerprint, "AA:BB");
  EXPECT_EQ(enrolled->one_time_password, engine->one_time_password());
  EXPECT_FALSE(enrolled->hosting) << "signaling is down";

  // Hosting needs both a signaling handle and an access mode other than deny. The handle stays in
  // place below while the mode changes, so the flag follows the mode alone.
  engine->signaling().set(std::make_shared<SignalingHandle>());
  EXPECT_TRUE(engine->identity()->hosting);
  ASSERT_TRUE(engine->apply_config_patch(json::Value::object({{"access_mode", "deny"}})));
  EXPECT_FALSE(engine->identity()->hosting) << "deny accepts no connections";
  ASSERT_TRUE(engine->apply_config_patch(json::Value::object({{"access_mode", "password"}, {"unattended", true}})));
  EXPECT_TRUE(engine->identity()->hosting);
  EXPECT_TRUE(engine->identity()->unattended);
}

TEST_F(EngineTest, RotatedOneTimePasswordsAreFreshCodes) {
  auto engine = start();
  ASSERT_TRUE(engine);
  // The set starts with the password made at the start. Twenty rotations then give 21 distinct
  // codes, and a single repeat would leave 20.
  std::set<std::string> seen{engine->one_time_password()};
  for (int i = 0; i < 20; ++i) {
    auto otp = engine->rotate_one_time_password();
    ASSERT_TRUE(otp);
    EXPECT_EQ(otp->size(), 8u);
    EXPECT_TRUE(std::all_of(otp->begin(), otp->end(), is_code_character)) << *otp;
    EXPECT_EQ(engine->one_time_password(), *otp);
    EXPECT_EQ(engine->identity()->one_time_password, *otp);
    seen.insert(*otp);
  }
  EXPECT_EQ(seen.size(), 21u);
}

TEST_F(EngineTest, ClearingTheAccountEndsEveryViewerSessionButNoHostedOne) {
  auto engine = start();
  ASSERT_TRUE(engine);
  auto sink = std::make_shared<EndRecorder>();
  engine->set_frame_sink(sink);
  ASSERT_TRUE(engine->attach_account("https://cp.example", "t", "u"));
  // Bare entries without a running session are enough, as clearing the account goes by what the
  // table holds.
  engine->viewer_sessions().with([](EngineParts::ViewerSessionTable& t) {
    t.emplace("s-1", std::make_shared<ViewerEntry>());
    t.emplace("s-2", std::make_shared<ViewerEntry>());
  });
  bool host_killed = false;
  // The callback is the hosted session's kill switch. It must stay untouched, and the entry must
  // stay in the table, because signing out ends viewer sessions only.
  engine->host_sessions().with([&](EngineParts::HostSessionTable& t) {
    t.emplace("h-1", HostSessionEntry{[&] { host_killed = true; }, {}});
  });
  // Gives one of the sessions a transfer, which must be cancelled with it. Queuing it publishes a
  // list, and the poll below throws that away so that the events counted later come from the
  // clearing alone.
  auto queued = engine->transfers()->enqueue("s-1", TransferDirection::download, "a", "/tmp/a", 10);
  ASSERT_TRUE(queued);
  (void)engine->poll_events();

  engine->clear_account();
  auto ended = sink->wait_for(2);
  // The two sessions may end in either order, so the ids are sorted before they are compared.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"s-1", "s-2"}));

  std::vector<std::string> session_ended;
  // Three events are awaited: the two session ends and the list published for the cancelled
  // transfer. The list is skipped here, and its state is read from the engine below.
  for (const auto& e : events(*engine, 3)) {
    if (const auto* end = std::get_if<event::SessionEnded>(&e.value)) {
      EXPECT_EQ(end->reason, "closed");
      session_ended.push_back(end->id);
    }
  }
  std::sort(session_ended.begin(), session_ended.end());
  EXPECT_EQ(session_ended, (std::vector<std::string>{"s-1", "s-2"}));
  EXPECT_EQ(engine->transfers_list().at(0).state, TransferState::cancelled);
  EXPECT_TRUE(engine->viewer_sessions().get().empty());
  EXPECT_EQ(engine->host_sessions().get().size(), 1u);
  EXPECT_FALSE(host_killed);
}

TEST_F(EngineTest, SessionCleanUpHappensOnceAndOnlyForItsOwnSession) {
  auto o = options();
  auto time = std::make_shared<async::VirtualTime>();
  // The wait before a reconnect runs on this clock too, so the test can step through it without
  // real delay.
  o.signaling.time = time;
  auto engine = start(std::move(o));
  ASSERT_TRUE(engine);
  auto sink = std::make_shared<EndRecorder>();
  engine->set_frame_sink(sink);
  auto first = std::make_shared<ViewerEntry>();
  // The arguments say what to connect to again, and the flag below marks the coming end as a
  // restart of the host. Together they make the clean-up ask for a reconnect.
  first->args = ConnectArgs{"123456789", "full", std::nullopt};
  first->host_restarting = true;
  auto second = std::make_shared<ViewerEntry>();
  // Compares the pointers, not just the id, because two sessions take turns under the same id.
  auto holds = [&](const std::shared_ptr<ViewerEntry>& e) {
    return engine->viewer_sessions().with(
        [&](EngineParts::ViewerSessionTable& t) { return t.contains("s-1") && t["s-1"] == e; });
  };

  // A newer session took the id: the older one's end leaves it alone.
  engine->viewer_sessions().with([&](EngineParts::ViewerSessionTable& t) { t["s-1"] = second; });
  // The last argument names the session that is ending. The table holds a different entry under
  // the id, so nothing is removed and no end is reported.
  run(cleanup_session(engine, "s-1", "the older one ended", first));
  EXPECT_TRUE(holds(second));
  engine->viewer_sessions().with([&](EngineParts::ViewerSessionTable& t) { t["s-1"] = first; });
  run(cleanup_session(engine, "s-1", "the newer one ended", second));
  EXPECT_TRUE(holds(first));
  EXPECT_TRUE(engine->poll_events().empty());

  run(cleanup_session(engine, "s-1", "the host restarted", first));
  // Called without an entry, the clean-up goes by the id alone. The first call has removed the
  // session by now, so this one must add neither a sink call nor an event.
  run(cleanup_session(engine, "s-1", "again"));
  EXPECT_EQ(sink->wait_for(1), std::vector<std::string>{"s-1"});
  auto got = events(*engine, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<event::SessionEnded>(got[0].value).reason, "the host restarted");
  // The restart asked for a reconnect, which waits 10 s; signed out by then, it ends silently.
  ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; }));
  time->advance(10s);
  // No sleeper left means that the reconnect task has woken and finished rather than gone back to
  // waiting, so the empty poll that follows is final.
  ASSERT_TRUE(eventually([&] { return time->sleepers() == 0; }));
  EXPECT_TRUE(engine->poll_events().empty());
}

TEST_F(EngineTest, AReconnectTriesFortyTimesEightSecondsApartUntilSignedOut) {
  for (const bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "signed out at the third attempt" : "every attempt fails");
    auto o = options();
    o.data_dir = dir_ / (sign_out ? "out" : "all");
    auto time = std::make_shared<async::VirtualTime>();
    o.signaling.time = time;
    auto engine = start(std::move(o));
    ASSERT_TRUE(engine);
    // Enrolled and signed in, but with no signaling connection: every attempt fails at once.
    ASSERT_TRUE(engine->attach_account("https://cp.example", "t", "u"));
    engine->device().set(enrolment("d-1"));
    // Puts the request straight into the command queue, so the retries are tested without a
    // session that has to end first.
    ASSERT_EQ(engine->commands().try_send(ReconnectRequest{ConnectArgs{"123456789", "full", "pw"}}),
              async::TrySend::sent);

    std::vector<std::uint32_t> attempts;
    std::size_t failed = 0;
    // Sorts the polled events into attempts and failures and adds them to the totals. Polling
    // empties the engine's queue, so the counts must be kept outside the lambda.
    auto take = [&] {
      for (const auto& e : engine->poll_events()) {
        if (const auto* r = std::get_if<event::Reconnecting>(&e.value)) {
          EXPECT_EQ(r->remote_id, "123456789");
          attempts.push_back(r->attempt);
        } else {
          EXPECT_EQ(std::get<event::ReconnectFailed>(e.value).remote_id, "123456789");
          ++failed;
        }
      }
    };
    // The task must be asleep before the clock moves. Advancing earlier would let it reckon its
    // delay from the later time and wake too late for the steps below.
    ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; }));
    // The first attempt comes after 10 s: nothing may be seen at 9 s, and one more second sets it
    // off.
    time->advance(9s);
    take();
    EXPECT_TRUE(attempts.empty());
    time->advance(1s);
    // Attempt `n` falls at 10 + 8 × (n − 1) seconds, so the second comes at 18 s and the third at
    // 26 s. Each round sees the attempt, finds nothing new 7 s later, and uses the eighth second
    // to start the next.
    for (std::uint32_t n = 1; n <= kReconnectAttempts; ++n) {
      ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; }));
      take();
      ASSERT_EQ(attempts.size(), n);
      // The account goes while the task sleeps after its third attempt. It notices on waking,
      // makes no fourth attempt and reports no failure.
      if (sign_out && n == 3) engine->clear_account();
      time->advance(7s);
      take();
      ASSERT_EQ(attempts.size(), n) << "the next attempt comes 8 s later";
      time->advance(1s);
      if (sign_out && n == 3) break;
    }
    // After the last step the task still has to run on its own thread, so `take` is called inside
    // the condition until the failure has been collected or, when signed out, the sleeper is gone.
    ASSERT_TRUE(eventually([&] {
      take();
      return sign_out ? time->sleepers() == 0 : failed == 1;
    }));
    std::vector<std::uint32_t> expected(sign_out ? 3 : kReconnectAttempts);
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(attempts, expected);
    EXPECT_EQ(failed, sign_out ? 0u : 1u);
  }
}

TEST_F(EngineTest, ASessionsEndReachesTheServiceBeforeItsEvent) {
  const struct {
    const char* name;
    bool signed_in;
    bool enrolled;
    int status;
    // Whether the service should receive a request to delete the session, which takes both an
    // account and an enrolment.
    bool told;
  } rows[] = {
      {"signed in and enrolled", true, true, 200, true},
      {"the service refuses", true, true, 500, true},
      {"not enrolled", true, false, 200, false},
      {"signed out", false, true, 200, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // While this promise is unset the server holds back its answer, which gives the test time to
    // look at the engine in the middle of the request.
    std::promise<void> release;
    const std::shared_future<void> held = release.get_future().share();
    http::testing::HttpsServer server([&](const std::string& target) {
      http::testing::Reply reply;
      if (!target.starts_with("/v1/sessions/")) {
        reply.status = 503;  // the signaling loop's tries
        return reply;
      }
      reply.status = r.status;
      reply.body = R"({"code":"gone","message":"no such session"})";
      reply.content_length = reply.body.size();
      reply.hold = held;
      return reply;
    });
    auto o = options();
    o.data_dir = dir_ / r.name;
    // The server's own certificate authority is given as an extra root, as the engine's client
    // would otherwise refuse the connection.
    o.cp_tls = CpTls{server.ca_pem()};
    auto engine = start(std::move(o));
    ASSERT_TRUE(engine);
    if (r.signed_in) {
      ASSERT_TRUE(engine->attach_account(server.url(""), "tok", "u"));
    }
    // The space in the device id and the slash in the session id below must be escaped in the
    // request: they become `%20` and `%2F`, so the slash does not split the path.
    if (r.enrolled) engine->device().set(enrolment("d 1"));
    engine->viewer_sessions().with(
        [&](EngineParts::ViewerSessionTable& t) { t.emplace("s/1", std::make_shared<ViewerEntry>()); });
    // Picks out the deletions, since the server records other requests as well.
    auto deletes = [&] {
      std::vector<http::testing::Received> out;
      for (auto& q : server.received())
        if (q.method == "DELETE") out.push_back(std::move(q));
      return out;
    };
    auto ended = [&] {
      std::vector<std::string> out;
      for (const auto& e : engine->poll_events())
        if (const auto* end = std::get_if<event::SessionEnded>(&e.value)) out.push_back(end->reason);
      return out;
    };

    // Spawned directly, not through `run`, which would block this thread while the answer is still
    // held and so never reach the release.
    auto cleanup = asio::co_spawn(runtime_.handle().executor, cleanup_session(engine, "s/1", "gone"), asio::use_future);
    if (r.told) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (deletes().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      // The answer is held: the event waits for it.
      EXPECT_EQ(cleanup.wait_for(50ms), std::future_status::timeout);
      EXPECT_TRUE(ended().empty());
    }
    // Has to come before the wait for the clean-up, which cannot finish while the answer is held.
    // In the rows without a request it has no effect.
    release.set_value();
    ASSERT_EQ(cleanup.wait_for(30s), std::future_status::ready);
    // The session is gone from the table already, so the repeat must send no second request and
    // publish no second event.
    run(cleanup_session(engine, "s/1", "again"));

    // The reason is the one handed to the clean-up, and it is the same in the row where the
    // service answers 500: a refusal does not hold back the event.
    EXPECT_EQ(ended(), std::vector<std::string>{"gone"});
    const auto sent = deletes();
    ASSERT_EQ(sent.size(), r.told ? 1u : 0u);
    if (r.told) {
      EXPECT_EQ(sent[0].target, "/v1/sessions/s%2F1?device_id=d%201");
      EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    }
  }
}

TEST_F(EngineTest, SettingsChangesAreSavedOrChangeNothing) {
  auto engine = start();
  ASSERT_TRUE(engine);
  const fs::path path = data_dir() / "config.json";
  auto changed = engine->apply_config_patch(json::Value::object({{"device_name", "  Office  "}, {"max_fps", 30}}));
  ASSERT_TRUE(changed) << changed.error().text();
  // The spaces around the name are trimmed before the settings are stored, so the file and the
  // memory both hold the short form.
  EXPECT_EQ(changed->device_name, "Office");
  EXPECT_EQ(engine->config(), *changed);
  EXPECT_EQ(read_file(path), serialize_engine_config_file(*changed));
  // A save leaves no temporary file beside the settings once it is done.
  EXPECT_FALSE(fs::exists(data_dir() / "config.json.tmp"));

  const struct {
    json::Value patch;
    const char* text;
  } refused[] = {
      {json::Value::object({{"max_fps", "60"}}), "invalid settings: invalid type: string \"60\", expected u32"},
      {json::Value::object({{"colour", "red"}}),
       "invalid settings: unknown field `colour`, expected one of `device_name`, `access_mode`, `unattended`, "
       "`require_confirm`, `address_book_only`, `default_permissions`, `start_with_windows`, `start_minimized`, "
       "`close_to_tray`, `quality`, `max_fps`, `fit_to_window`, `allow_direct`, `privacy_mode`, `lock_on_end`, "
       "`allow_recording`, `recording_quota_mb`"},
      {json::Value::object({{"device_name", "ok"}, {"max_fps", 45}}), "the maximum frame rate is 30 or 60"},
  };
  // A patch is taken whole or not at all. In the last row the name alone would be accepted, but
  // the bad frame rate next to it keeps the name out of both memory and file.
  for (const auto& r : refused) {
    auto result = engine->apply_config_patch(r.patch);
    ASSERT_FALSE(result) << r.text;
    EXPECT_EQ(result.error().text(), r.text);
    EXPECT_EQ(engine->config(), *changed);
    EXPECT_EQ(read_file(path), serialize_engine_config_file(*changed));
  }

  // A write that fails changes nothing in memory either.
  fs::remove(path);
  // Turns the path of the settings file into a folder with something in it, so that the next save
  // cannot put a file there.
  write_file(path / "in-the-way", "");
  auto unsaved = engine->apply_config_patch(json::Value::object({{"device_name", "Lab"}}));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(engine->config(), *changed);
}

TEST_F(EngineTest, PermanentPasswordIsRegisteredStoredAndNoted) {
  auto engine = start();
  ASSERT_TRUE(engine);
  // Eleven characters, one short of the minimum. The refusal must come before anything is written
  // to the store or the settings.
  auto short_one = run(engine->set_permanent_password("elevenchars"));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().text(), "the permanent password needs at least 12 characters");
  EXPECT_EQ(*store().get(crypto::kPermanentPasswordRecordKey), std::nullopt);
  EXPECT_FALSE(fs::exists(data_dir() / "config.json"));

  // Cut to whole seconds, so that a stamp without fractions made within the same second does not
  // count as earlier.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The literal is split after the second escape because the following `c` is a hexadecimal digit,
  // which the escape would otherwise take in.
  auto set =
      run(engine->set_permanent_password("\xC3\xA9"
                                         "cole normale"));  // 12 characters, 13 bytes
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(set->password_set);
  ASSERT_TRUE(set->password_changed_at);
  ASSERT_EQ(set->password_changed_at->size(), 20u);
  EXPECT_GE(*set->password_changed_at, utc_timestamp(before));
  EXPECT_LE(*set->password_changed_at, utc_timestamp(after));
  EXPECT_EQ(engine->config(), *set);
  EXPECT_EQ(read_file(data_dir() / "config.json"), serialize_engine_config_file(*set));
  auto record = store().get(crypto::kPermanentPasswordRecordKey);
  // Two questions in one: the store could be read, and it had an entry under the key.
  ASSERT_TRUE(record && *record);
  EXPECT_TRUE(crypto::parse_password_record(**record));

  // The store keeps the record when the settings cannot be written; memory keeps the change.
  ASSERT_TRUE(store().remove(crypto::kPermanentPasswordRecordKey));
  fs::remove(data_dir() / "config.json");
  write_file(data_dir() / "config.json" / "in-the-way", "");
  auto unsaved = run(engine->set_permanent_password("another long password"));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().text(), "Is a directory (os error 21)");
  EXPECT_TRUE(*store().get(crypto::kPermanentPasswordRecordKey));
  EXPECT_TRUE(engine->config().password_set);
}

TEST_F(EngineTest, IncomingRequestsAreAnsweredOnce) {
  auto engine = start();
  ASSERT_TRUE(engine);
  auto [tx, rx] = async::make_channel<IncomingAnswer>(1);
  auto [gone_tx, gone_rx] = async::make_channel<IncomingAnswer>(1);
  gone_rx.close();  // the request expired at that very moment
  engine->pending_incoming().with([&](EngineParts::PendingIncoming& p) {
    p.emplace("req-1", tx);
    p.emplace("req-2", gone_tx);
  });
  // Drops the test's own senders, which leaves the copies in the table as the only ones, as with a
  // real request.
  tx.reset();
  gone_tx.reset();

  const Permissions granted{true, true, false, true, false, false};
  ASSERT_TRUE(engine->respond_incoming("req-1", true, granted, true));
  // Read without waiting: the answer must be in the channel by the time `respond_incoming`
  // returns.
  auto answer = rx.try_recv();
  ASSERT_EQ(answer.first, async::RecvStatus::item);
  EXPECT_TRUE(answer.second->accept);
  EXPECT_EQ(answer.second->permissions, granted);
  EXPECT_TRUE(answer.second->remember);

  // Answering takes the request out of the table, so an id that was answered before and one that
  // never existed give the same error.
  for (const char* id : {"req-1", "never-existed"}) {
    auto again = engine->respond_incoming(id, false, {}, false);
    ASSERT_FALSE(again) << id;
    EXPECT_EQ(again.error().text(), "that request is no longer pending");
  }
  EXPECT_TRUE(engine->respond_incoming("req-2", false, {}, false)) << "an answer nobody waits for still succeeds";
  EXPECT_TRUE(engine->pending_incoming().get().empty());
}

TEST_F(EngineTest, HostedSessionsEndThroughTheirKillSwitch) {
  auto engine = start();
  ASSERT_TRUE(engine);
  int kills = 0;
  engine->host_sessions().with([&](EngineParts::HostSessionTable& t) {
    t.emplace("h-1", HostSessionEntry{[&] { ++kills; }, {}});
  });
  // The result tells whether the id was found. A miss calls no switch, which is why the count
  // below is 2 after three calls.
  EXPECT_FALSE(engine->end_host_session("h-2"));
  EXPECT_TRUE(engine->end_host_session("h-1"));
  EXPECT_TRUE(engine->end_host_session("h-1")) << "found again until the hosting flow removes it";
  EXPECT_EQ(kills, 2);
}

TEST_F(EngineTest, ViewerSessionsAreFoundByTheirExactId) {
  auto engine = start();
  ASSERT_TRUE(engine);
  auto entry = std::make_shared<ViewerEntry>();
  entry->clipboard_sync = true;
  engine->viewer_sessions().with([&](EngineParts::ViewerSessionTable& t) { t.emplace("s-1", entry); });

  ASSERT_TRUE(engine->viewer_session("s-1"));
  EXPECT_EQ(*engine->viewer_session("s-1"), entry);
  // Near misses: a prefix, another case, a trailing space and the empty id. None of them may find
  // the session.
  for (const char* id : {"s-", "S-1", "s-1 ", ""}) {
    auto missing = engine->viewer_session(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().text(), "no such session");
  }
  ASSERT_TRUE(engine->set_clipboard("s-1", false));
  // The table shares the entry by pointer, so the change is visible through the test's own copy.
  EXPECT_FALSE(entry->clipboard_sync.load());
  auto ended = engine->set_clipboard("s-9", true);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "no such session");
  engine->send_input("s-9", session::InputEvent{session::InputEvent::Key{0x1E, false, true}});  // dropped quietly
}

// The file commands reach a viewer session only once it runs (its entry holds the session).
TEST_F(EngineTest, FileCommandsFindOnlyARunningViewerSession) {
  auto engine = start();
  ASSERT_TRUE(engine);
  engine->viewer_sessions().with(
      [&](EngineParts::ViewerSessionTable& t) { t.emplace("s-1", std::make_shared<ViewerEntry>()); });
  // A session that is listed but not running yet gets the same answer as one that does not exist.
  for (const char* id : {"s-1", "s-2"}) {
    auto found = files_session(*engine, id);
    ASSERT_FALSE(found) << id;
    EXPECT_EQ(found.error().text(), "no such session") << id;
  }
}

TEST_F(EngineTest, ConnectReturnsAtOnceAndReportsByEvent) {
  auto engine = start();
  ASSERT_TRUE(engine);
  // Being signed out is no reason for `connect` itself to fail: it returns a request id, and the
  // failure follows as an event that carries this id.
  auto a = engine->connect({"123456789", "full", std::nullopt});
  auto b = engine->connect({"123456789", "view", "secret"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& id : {*a, *b}) {
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << id;
  }
  auto failed = events(*engine, 2);
  ASSERT_EQ(failed.size(), 2u);
  // The two attempts may fail in either order, so their ids are collected in a set before the
  // comparison.
  std::set<std::string> requests;
  for (const auto& e : failed) {
    const auto& f = std::get<event::ConnectFailed>(e.value);
    EXPECT_EQ(f.code, "error");
    EXPECT_EQ(f.message, "You are signed out.");
    requests.insert(f.request);
  }
  EXPECT_EQ(requests, (std::set<std::string>{*a, *b}));

  // An account and an enrolment without a signaling handle move the failure one step further, from
  // signed out to offline, and the event then has its own code.
  ASSERT_TRUE(engine->attach_account("https://cp.example", "t", "u"));
  engine->device().set(enrolment("d-1"));
  auto c = engine->connect({"123456789", "full", std::nullopt});
  ASSERT_TRUE(c);
  auto offline = events(*engine, 1);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(std::get<event::ConnectFailed>(offline[0].value),
            (event::ConnectFailed{*c, "offline", "Not connected to the Tarnwick service."}));
}

TEST_F(EngineTest, TransferOperationsForwardToTheTableAndPublish) {
  auto engine = start();
  ASSERT_TRUE(engine);
  auto t1 = engine->transfers()->enqueue("s-1", TransferDirection::upload, "a.txt", "/remote", 5);
  auto t2 = engine->transfers()->enqueue("s-1", TransferDirection::download, "b.txt", "/local/b.txt", 6);
  ASSERT_TRUE(t1 && t2);
  engine->transfer_pause(t1->id);
  EXPECT_EQ(engine->transfers_list().at(0).state, TransferState::paused);
  engine->transfer_resume(t1->id);
  EXPECT_EQ(engine->transfers_list().at(0).state, TransferState::running);
  engine->transfer_cancel(t2->id);
  EXPECT_EQ(engine->transfers_list().at(1).state, TransferState::cancelled);
  // Clears the cancelled transfer and keeps the running one, so clearing is no way to stop a
  // transfer.
  engine->transfers_clear();
  ASSERT_EQ(engine->transfers_list().size(), 1u);
  EXPECT_EQ(engine->transfers_list().at(0).id, t1->id);

  // Every change publishes the whole list; a list not fetched yet gives way to the next.
  auto published = engine->poll_events();
  // Two additions, a pause, a resume, a cancellation and the clearing are six changes, yet a
  // single event waits, and it holds the latest list.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(std::get<event::Transfers>(published.back().value).items, engine->transfers_list());
}

TEST_F(EngineTest, WakeChecksTheAddressFirst) {
  auto engine = start();
  ASSERT_TRUE(engine);
  // Three of the six bytes an adapter address has.
  auto bad = engine->wake("0a:1b:2c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "that is not an adapter address");
}

TEST_F(EngineTest, RecordingsOfTheDataFolder) {
  auto engine = start();
  ASSERT_TRUE(engine);
  const auto location = engine->recordings_location();
  EXPECT_EQ(location.folder, data_dir() / "recordings");
  EXPECT_EQ(location.store, store_);
  EXPECT_TRUE(engine->list_recordings().empty());

  // Creates the recording directly at the engine's location, so the engine has to find it in the
  // folder and not through a session of its own.
  auto recorder = create_recording(location, "Desk", "123-456-789");
  ASSERT_TRUE(recorder) << recorder.error().text();
  const RecordingInfo info = recorder->info();
  EXPECT_EQ(engine->list_recordings(), std::vector<RecordingInfo>{info});
  // An id that would lead out of the folder if used as a path gets the same answer as one that
  // matches no recording, both for deletion and for export.
  for (const char* id : {"../x", "1700000000-ffffffff"}) {
    auto missing = engine->delete_recording(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().text(), "unknown recording");
    auto unexported = run(engine->export_recording(id));
    ASSERT_FALSE(unexported) << id;
    EXPECT_EQ(unexported.error().text(), "unknown recording");
  }
  ASSERT_TRUE(engine->delete_recording(info.id));
  EXPECT_TRUE(engine->list_recordings().empty());
}

TEST_F(EngineTest, AnExceptionEndsOnlyItsTaskAndGoesToTheHook) {
  auto engine = start();
  ASSERT_TRUE(engine);
  std::promise<std::string> reported;
  // The hook is shared by the whole process and refers to a local promise, so it is taken out
  // again below before that promise goes out of scope.
  async::set_task_failure_hook([&](std::exception_ptr e) { reported.set_value(async::describe_exception(e)); });
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom in a task");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // in the test itself when `failing` is called, not inside the spawned task.
    co_return;
  };
  ASSERT_TRUE(engine->spawn(failing()));
  auto got = reported.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  async::set_task_failure_hook({});
  EXPECT_EQ(got.get(), "boom in a task");

  // The engine and its other tasks go on.
  std::promise<void> ran;
  // The coroutine reaches `ran` through the closure, so the closure must outlive it. Keeping it in
  // a local variable and waiting for the promise below makes sure of that.
  auto fine = [&]() -> asio::awaitable<void> {
    ran.set_value();
    co_return;
  };
  ASSERT_TRUE(engine->spawn(fine()));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(engine->connect({"123456789", "full", std::nullopt}));
  EXPECT_EQ(events(*engine, 1).size(), 1u);
}

TEST(Runtime, RunsTasksOnFourWorkers) {
  // Built with its defaults, unlike the fixture's runtime, which asks for two and two.
  Runtime runtime;
  std::latch all_running(Runtime::kWorkerThreads);
  std::atomic<int> met{0};
  for (std::size_t i = 0; i < Runtime::kWorkerThreads; ++i) {
    asio::post(runtime.handle().executor, [&] {
      // Four handlers can only all be here at once on four threads.
      all_running.count_down();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!all_running.try_wait() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      // A handler counts only if all of them have met. The deadline above lets a runtime with too
      // few threads fail the test instead of hanging it.
      if (all_running.try_wait()) met.fetch_add(1);
    });
  }
  // Longer than the 10 s a handler may spin, so that the handlers are normally through before the
  // latch and the counter they refer to are destroyed.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (met.load() < static_cast<int>(Runtime::kWorkerThreads) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(met.load(), static_cast<int>(Runtime::kWorkerThreads));
}

}  // namespace
}  // namespace tw::engine

namespace tw::engine {
namespace {

TEST(ViewingRules, TheHostsRejectionsAsTheUserSeesThem) {
  using session::SessionError;
  // The text is taken from the error itself, so the table does not depend on how the remaining
  // time is worded. The check at the end pins only its beginning.
  const std::string locked = crypto::PakeError::locked(std::chrono::milliseconds(29'500)).text();
  // A rejection's text decides its code. A demand for a password also contains the word itself, so
  // it has to be told apart from a wrong one, and a lockout counts as a wrong password. Errors
  // that are not rejections keep the general code and their full text.
  const struct {
    SessionError error;
    ConnectError shown;
  } cases[] = {
      {SessionError::rejected("expected hello"), {"denied", "expected hello"}},
      {SessionError::rejected("invalid ticket"), {"denied", "invalid ticket"}},
      {SessionError::rejected("this device requires a password"),
       {"password_required", "This device needs a password."}},
      {SessionError::rejected("wrong password"), {"wrong_password", "wrong password"}},
      {SessionError::rejected("PassWord expired"), {"wrong_password", "PassWord expired"}},
      {SessionError::rejected(locked), {"wrong_password", locked}},
      {SessionError::rejected("unsupported protocol version"), {"version_mismatch", "unsupported protocol version"}},
      {SessionError::rejected("Version 2 needed"), {"denied", "Version 2 needed"}},  // only "password" ignores case
      {SessionError::timeout("host welcome"), {"error", "timeout waiting for host welcome"}},
      {SessionError::transport("keying material export failed"), {"error", "transport: keying material export failed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(session_error_code(c.error), c.shown) << c.error.text();
  EXPECT_THAT(locked, ::testing::StartsWith("too many attempts; locked for "));
}

}  // namespace
}  // namespace tw::engine
