// The viewer's side against the stand-in service and a hosting engine: connect by ID with the
// host's answer, every failure's code and text, the password flows, the running session and its
// end, and the reconnect after a host restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_fixture.hpp"
#include "session_control/session_control.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "tw/session/viewer.hpp"
#include "viewing/viewing.hpp"

namespace tw::engine {
namespace {

using control_plane::HttpFault;
using control_plane::MessageAction;
using control_plane::MessageFault;
using control_plane::testing::eventually;
using control_plane::testing::SignedIn;
using testing::Pc;
namespace asio = boost::asio;
using namespace std::chrono_literals;

/// What the viewer's frame sink was given. `hold` keeps one session's next picture waiting in
/// the sink until `release`, as a busy surface would.
class Sink final : public session::FrameSink {
public:
  // Counts the picture before looking at the hold, so a held picture is already part of frames().
  // The wait gives up the mutex, which keeps the other sessions' pictures and the test's own calls
  // going, while the calling thread stays blocked here until the hold is lifted.
  void on_frame(const std::string& id, const session::ViewerFrame& frame) override {
    std::unique_lock lock(mutex_);
    ++frames_[id];
    // The picture is copied under the lock, so last() hands out a whole picture even while another
    // session delivers one.
    last_ = *frame.picture;
    if (held_ != id) return;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_ != id; });
    --waiting_;
  }
  // One id is held at a time. A picture already on its way through the sink is not stopped; the
  // session's next one is.
  void hold(const std::string& id) {
    std::lock_guard lock(mutex_);
    held_ = id;
  }
  void release() {
    {
      // The change is made under the mutex so that a waiter cannot check the old value and then
      // miss the wake-up. The notification follows once the lock is dropped, so a woken thread can
      // take it at once.
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    changed_.notify_all();
  }
  /// Whether a picture waits on the hold (looked for at most 20 s).
  bool holding() {
    // on_frame raises the count and notifies under this same mutex, so a picture that began to
    // wait before this call is seen straight away and a later one wakes the wait.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return waiting_ > 0; });
  }
  void on_end(const std::string& id) override {
    std::lock_guard lock(mutex_);
    ends_.push_back(id);
  }
  int frames(const std::string& id) {
    std::lock_guard lock(mutex_);
    // An id the sink has not seen yet gets an entry of 0, so tests may ask before the first
    // picture comes.
    return frames_[id];
  }
  std::vector<std::string> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  common::Picture last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> frames_;
  std::vector<std::string> ends_;
  common::Picture last_;
  std::string held_;
  int waiting_ = 0;
};

/// A clipboard whose reads wait while the test holds them, as a clipboard with a slow owner does.
class HeldClipboard final : public input::ClipboardAccess {
public:
  explicit HeldClipboard(std::shared_ptr<platform::testing::RecordingClipboard> inner) : inner_(std::move(inner)) {}
  // The count goes up for each read, but the mutex is given up only when the read really waits, so
  // holding() never mistakes a read passing through for a held one. The text is fetched after the
  // wait and outside the lock: it is what the clipboard holds at the release, not at the call.
  Result<std::optional<std::string>> get_text() override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      --waiting_;
    }
    return inner_->get_text();
  }
  Result<void> set_text(std::string_view text) override { return inner_->set_text(text); }
  // Answers at once even while reads are held, so a change of the clipboard can still be noticed
  // and only fetching its text hangs.
  std::uint32_t sequence_number() override { return inner_->sequence_number(); }

  // Affects reads that start after this call. One that has already passed the wait goes on to the
  // inner clipboard.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

private:
  std::shared_ptr<platform::testing::RecordingClipboard> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
};

/// The fake platform with a clipboard the test can hold.
class HeldClipboardPlatform final : public platform::Platform {
public:
  Result<platform::HostMedia> open_host_media() override { return fake.open_host_media(); }
  Result<std::unique_ptr<codec::VideoDecoder>> open_video_decoder() override { return fake.open_video_decoder(); }
  // The one call not passed on to the fake. The engine gets the wrapper, while a test that copies
  // as another program does so on fake.clipboard, which the wrapper reads from.
  std::shared_ptr<input::ClipboardAccess> platform_clipboard() override { return clipboard; }
  std::unique_ptr<input::PrivacyGuard> start_privacy_guard(bool enabled) override {
    return fake.start_privacy_guard(enabled);
  }
  std::string os_name() const override { return fake.os_name(); }
  std::string platform_device_name() const override { return fake.platform_device_name(); }
  std::shared_ptr<input::SystemActions> system_actions() override { return fake.system_actions(); }
  std::shared_ptr<input::PrivacyControl> privacy_control() override { return fake.privacy_control(); }
  std::optional<std::string> lan_adapters() const override { return fake.lan_adapters(); }
  std::filesystem::path recordings_dir() const override { return fake.recordings_dir(); }
  std::filesystem::path pictures_dir() const override { return fake.pictures_dir(); }

  // Must stay declared before the wrapper: members are initialized in the order of declaration,
  // and the wrapper's initializer reads fake.clipboard.
  platform::testing::FakePlatform fake;
  std::shared_ptr<HeldClipboard> clipboard = std::make_shared<HeldClipboard>(fake.clipboard);
};

class ViewingTest : public testing::EngineServiceTest {
protected:
  void SetUp() override {
    EngineServiceTest::SetUp();
    time = std::make_shared<async::VirtualTime>();
    alice = sign_in(testing::kAlice);
    bob = sign_in(testing::kBob);
    host = &pc();
    attach(*host, alice);
    // The hook is called from SetUp and not from a constructor, so a derived fixture's override is
    // in force and the members it returns already exist.
    viewer = &pc(true, std::nullopt, viewer_platform());
    attach(*viewer, bob);
    // Both engines must be known to the service before a test connects, since a host that is not
    // there yet would be reported as offline. The host's public id is read after this wait.
    ASSERT_TRUE(eventually([&] { return host->hosting() && viewer->hosting(); }));
    host_id = *host->identity().public_id;
    // Set before any connect, so no picture of the first session can be missed.
    viewer->engine->set_frame_sink(sink);
  }

  // Hosted sessions end before the engines stop: a host session cancelled while its capture
  // thread runs takes the process down.
  void TearDown() override {
    // Either engine may have viewed the other, so both are asked to leave their sessions. An entry
    // may be without a session and is then skipped.
    for (Pc* p : {viewer, host}) {
      if (!p || !p->engine) continue;
      for (const auto& [id, entry] : p->engine->viewer_sessions().get()) {
        if (entry->session) run(session::viewer_leave(entry->session));
      }
    }
    // Leaving is done on the viewer's side and the host learns of it over the connection, so its
    // list empties a little later. This wait keeps the engines alive until then.
    EXPECT_TRUE(eventually([&] { return host->engine->host_sessions().get().empty(); }, 20s));
  }

  /// The viewer's platform when not its fake one.
  virtual std::shared_ptr<platform::Platform> viewer_platform() { return nullptr; }

  void configure(Pc& p, const char* patch) {
    auto applied = p.engine->apply_config_patch(*json::parse(patch));
    // In a helper a failed ASSERT returns from the helper alone. The test is marked as failed but
    // goes on with the settings it had.
    ASSERT_TRUE(applied) << applied.error().text();
  }

  /// Takes what the viewer's engine queued into `seen`.
  void drain() {
    // Polling takes the events out of the engine, so they have to be kept here. `seen` is never
    // emptied during a test, and so the searches below cover everything since its start.
    for (auto& e : viewer->engine->poll_events()) seen.push_back(std::move(e));
  }
  // Returns copies in order of arrival, with back() as the newest. Each call drains again, so two
  // calls in a row can differ in length.
  template <class T>
  std::vector<T> all() {
    drain();
    std::vector<T> out;
    for (const auto& e : seen) {
      if (const auto* x = std::get_if<T>(&e.value)) out.push_back(*x);
    }
    return out;
  }
  /// The first event of kind T that `pred` accepts, once it has come (at most `wait`).
  template <class T>
  std::optional<T> first(std::function<bool(const T&)> pred = nullptr, std::chrono::milliseconds wait = 20s) {
    // Searches the whole history on each try. Without a predicate it finds the earliest event of
    // the kind, even one from a previous session, so tests with several sessions pass the id they
    // mean. After the time limit the result is empty and the caller has to check it.
    std::optional<T> found;
    eventually(
        [&] {
          for (const auto& x : all<T>()) {
            if (!pred || pred(x)) {
              found = x;
              return true;
            }
          }
          return false;
        },
        wait);
    return found;
  }

  /// How a connect ended: its "connect-failed", or none when a session started.
  std::optional<event::ConnectFailed> connect(ConnectArgs args) {
    // A started session is not matched to the request, so success is seen by one more such event
    // than before. A failure is matched by its request. Two connects must therefore not overlap
    // when this helper is used.
    const std::size_t started_before = all<event::SessionStarted>().size();
    auto request = viewer->engine->connect(std::move(args));
    EXPECT_TRUE(request);
    std::optional<event::ConnectFailed> failed;
    const bool ended = eventually(
        [&] {
          for (const auto& f : all<event::ConnectFailed>()) {
            if (f.request == *request) failed = f;
          }
          return failed || all<event::SessionStarted>().size() > started_before;
        },
        30s);
    EXPECT_TRUE(ended) << "the connect neither failed nor started a session";
    return failed;
  }
  std::optional<event::ConnectFailed> connect(const char* password = nullptr, std::string target = {}) {
    // An empty target stands for this test's host. A null password means that none was given,
    // which the host answers with a demand for one; an empty string would be passed on as a
    // password.
    return connect(ConnectArgs{target.empty() ? host_id : target, "full",
                               password ? std::optional<std::string>(password) : std::nullopt});
  }

  /// Answers the host's next "incoming" with `accept`; the request's session id.
  std::string answer_incoming(bool accept, Permissions permissions = {.screen = true, .input = true}) {
    std::optional<event::Incoming> asked;
    eventually(
        [&] {
          for (auto& e : host->engine->poll_events()) {
            if (auto* i = std::get_if<event::Incoming>(&e.value)) asked = *i;
          }
          return asked.has_value();
        },
        20s);
    if (!asked) {
      ADD_FAILURE() << "the host was not asked";
      return {};
    }
    EXPECT_TRUE(host->engine->respond_incoming(asked->request, accept, permissions, false));
    return asked->request;
  }

  /// Moves virtual time on in steps until `done` holds, at most `limit`; the time moved.
  std::chrono::milliseconds advance_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                          std::chrono::milliseconds step = 500ms) {
    std::chrono::milliseconds moved{0};
    while (!done() && moved < limit) {
      // After each step the engines get up to 100 ms of real time to react. A limit of 2 s with
      // the usual step means four steps, so about 0.4 s of waiting when nothing comes. On a slow
      // machine more virtual time may pass than was needed, so callers check the result against a
      // lower bound.
      time->advance(step);
      moved += step;
      eventually(done, 100ms);
    }
    return moved;
  }

  /// For what must come, however loaded the machine: moves virtual time on in steps until `done`
  /// holds, for at most a minute of real time. Whether it came.
  bool advance_until_seen(const std::function<bool()>& done, std::chrono::milliseconds step = 500ms) {
    // The bound is real time here and the virtual time is left open. Use it where something has to
    // come, and advance_until where the amount of virtual time matters or where nothing is
    // expected.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      time->advance(step);
      eventually(done, 100ms);
    }
    return done();
  }

  SignedIn alice, bob;
  Pc* host = nullptr;
  Pc* viewer = nullptr;
  std::string host_id;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::vector<EngineEvent> seen;
};

TEST_F(ViewingTest, AnAskedHostAcceptsDeclinesOrNeverAnswers) {
  configure(*host, R"({"access_mode":"ask"})");

  auto request = viewer->engine->connect(ConnectArgs{host_id, "full", std::nullopt});
  ASSERT_TRUE(request);
  // The clipboard is granted besides the two defaults, which is what makes clipboard_sync true on
  // the entry checked below.
  const std::string sid = answer_incoming(true, {.screen = true, .input = true, .clipboard = true});
  auto started = first<event::SessionStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (event::SessionStarted{sid, "Fake PC", host_id, "full", 640, 360, 1, true, true, false, false}));
  auto entry = viewer->engine->viewer_session(sid);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)->args, (ConnectArgs{host_id, "full", std::nullopt}));
  EXPECT_EQ((*entry)->peer_id, host_id);
  EXPECT_TRUE((*entry)->clipboard_sync.load());
  ASSERT_TRUE(eventually([&] { return sink->frames(sid) > 0; }, 20s)) << "the host's pictures reach the sink";
  const auto picture = sink->last();
  EXPECT_EQ(picture.width, 640u);
  EXPECT_EQ(picture.height, 360u);
  EXPECT_TRUE(all<event::ConnectFailed>().empty());
  // The service hears the path and the set-up time.
  EXPECT_TRUE(eventually([&] {
    const auto brokered = service->session(sid);
    return brokered && (brokered->path == "lan" || brokered->path == "p2p");
  }));

  // A view-only request, and a grant without input, are shown as "view".
  auto view_only = viewer->engine->connect(ConnectArgs{host_id, "view", std::nullopt});
  // The host grants input here, but the viewer asked just to watch, and the request wins: the
  // session is shown as "view".
  const std::string watched = answer_incoming(true, {.screen = true, .input = true});
  auto as_view = first<event::SessionStarted>([&](const auto& s) { return s.id == watched; });
  ASSERT_TRUE(as_view);
  EXPECT_EQ(as_view->mode, "view");
  EXPECT_EQ(service->session(watched)->mode, "view");
  // The capital letter matters: the service records this request as "full". The session is still
  // shown as "view", because the grant below leaves input out.
  auto no_input = viewer->engine->connect(ConnectArgs{host_id, "View", std::nullopt});
  const std::string looked = answer_incoming(true, {.screen = true});
  auto without_input = first<event::SessionStarted>([&](const auto& s) { return s.id == looked; });
  ASSERT_TRUE(without_input);
  EXPECT_EQ(without_input->mode, "view");
  EXPECT_FALSE(without_input->can_input);
  EXPECT_EQ(service->session(looked)->mode, "full") << "only exactly \"view\" asks to watch";

  auto declined = viewer->engine->connect(ConnectArgs{host_id, "full", std::nullopt});
  (void)answer_incoming(false);
  auto refusal = first<event::ConnectFailed>([&](const auto& f) { return f.request == *declined; });
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, (event::ConnectFailed{*declined, "denied", "Declined."}));

  // Nobody answers: the host withdraws the request after 30 s, before the viewer's 45 s run out.
  auto unanswered = viewer->engine->connect(ConnectArgs{host_id, "full", std::nullopt});
  std::optional<event::Incoming> asked;
  // Takes the request off the host without answering it. answer_incoming would respond, and the
  // wait for the host's own limit could not be tested.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : host->engine->poll_events()) {
      if (auto* i = std::get_if<event::Incoming>(&e.value)) asked = *i;
    }
    return asked.has_value();
  }));
  auto failed = [&] {
    for (const auto& f : all<event::ConnectFailed>()) {
      if (f.request == *unanswered) return true;
    }
    return false;
  };
  // The limit of 44 s stays below the viewer's 45 s, so a failure seen here can only come from the
  // host giving up. The expected "denied" says the same, since the viewer's own limit would report
  // "timeout".
  const auto waited = advance_until(failed, 44s);
  ASSERT_TRUE(failed());
  EXPECT_GE(waited, 30s);
  EXPECT_EQ(*first<event::ConnectFailed>([&](const auto& f) { return f.request == *unanswered; }),
            (event::ConnectFailed{*unanswered, "denied", "Declined."}));
  // The three accepted sessions are still open; neither the refusal nor the unanswered request
  // left an entry behind.
  EXPECT_EQ(viewer->engine->viewer_sessions().get().size(), 3u);
}

TEST_F(ViewingTest, EveryFailureHasItsCodeAndText) {
  configure(*host, R"({"access_mode":"password","require_confirm":false})");
  const std::string viewer_device = *viewer->identity().device_id;
  // Taken from the parser itself, fed with an empty object, so the test does not repeat its
  // wording. An answer of 200 with an empty body has to end in this same text.
  const std::string missing_session_id = deserialize_session_out(json::Value::object()).error().text();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    ConnectArgs args;
    event::ConnectFailed expected;  ///< without the request id
    bool advance = false;           ///< moves virtual time past the service's 45 s
  };
  auto fault = [&](unsigned status, std::optional<std::string> body = std::nullopt) {
    // Returns a function instead of adding the fault at once. The faults would otherwise all be in
    // place for the first case. The status and body are captured by value because the function
    // runs long after this call has returned.
    return [this, status, body] { service->add_http_fault(HttpFault{"POST", "/v1/sessions", status, body}); };
  };
  const std::string otp = "not-the-password";
  // The first five targets must fail on their form. Those with a space or a dash are nine
  // characters long, and the non-ASCII one has seven digits and a two-byte character, again nine
  // bytes, so checking the length alone would let these three through.
  const Case cases[] = {
      {"eight digits", nullptr, {"12345678", "full", {}}, {"", "error", "A remote ID has 9 digits."}},
      {"ten digits", nullptr, {"1234567890", "full", {}}, {"", "error", "A remote ID has 9 digits."}},
      {"a space inside", nullptr, {"1234 6789", "full", {}}, {"", "error", "A remote ID has 9 digits."}},
      {"a dash inside", nullptr, {"1234-6789", "full", {}}, {"", "error", "A remote ID has 9 digits."}},
      {"a non-ASCII digit", nullptr, {"1234567\xd9\xa3", "full", {}}, {"", "error", "A remote ID has 9 digits."}},
      {"no such device", nullptr, {"000000001", "full", {}}, {"", "error", "No device with that ID."}},
      {"offline", fault(409), {host_id, "full", {}}, {"", "offline", "That device is offline."}},
      {"too many", fault(429), {host_id, "full", {}}, {"", "error", "Too many attempts. Wait a minute and try again."}},
      {"the service's own text",
       fault(500, R"({"code":"x","message":"y"})"),
       {host_id, "full", {}},
       {"", "error", "y"}},
      {"an empty answer", fault(200, ""), {host_id, "full", {}}, {"", "error", missing_session_id}},
      {"no answer from the service",
       [&] {
         service->add_message_fault(MessageFault{"srv.session_ready", viewer_device, MessageAction::drop});
       },
       {host_id, "full", {}},
       {"", "timeout", "No answer."},
       true},
      {"a password is asked for",
       nullptr,
       {host_id, "full", {}},
       {"", "password_required", "This device needs a password."}},
      {"a wrong password", nullptr, {host_id, "full", otp}, {"", "wrong_password", "wrong password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.arrange) c.arrange();
    auto request = viewer->engine->connect(c.args);
    ASSERT_TRUE(request);
    auto failed = [&] {
      // Failures of earlier cases are still in the history, so the newest one counts only when it
      // carries this request's id.
      return !all<event::ConnectFailed>().empty() && all<event::ConnectFailed>().back().request == *request;
    };
    if (c.advance) {
      // The service's message was dropped, so nothing but the clock can end this connect. It must
      // last the full 45 s; the 60 s merely keep the loop from running on.
      EXPECT_GE(advance_until(failed, 60s), 45s);
    } else {
      ASSERT_TRUE(eventually(failed, 30s));
    }
    ASSERT_TRUE(failed());
    auto expected = c.expected;
    expected.request = *request;
    EXPECT_EQ(all<event::ConnectFailed>().back(), expected);
    // Clears what a case set up, such as the dropped message, so that it cannot decide the next
    // case's outcome.
    service->clear_faults();
  }
  EXPECT_TRUE(all<event::SessionStarted>().empty());
  EXPECT_TRUE(viewer->engine->viewer_sessions().get().empty());

  // The service ends the session before it is ready.
  configure(*host, R"({"access_mode":"ask"})");
  auto request = viewer->engine->connect(ConnectArgs{host_id, "full", std::nullopt});
  std::optional<event::Incoming> asked;
  // In ask mode the host leaves the request open until it is answered, which gives the test time
  // to end the session at the service. Once the host was asked, the session's id is known as well.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : host->engine->poll_events()) {
      if (auto* i = std::get_if<event::Incoming>(&e.value)) asked = *i;
    }
    return asked.has_value();
  }));
  ASSERT_TRUE(service->end_session(asked->request, "maintenance", viewer_device));
  auto unexpected = first<event::ConnectFailed>([&](const auto& f) { return f.request == *request; });
  ASSERT_TRUE(unexpected);
  // The text names the kind of message that came instead of the expected one. The reason given to
  // end_session does not appear in it.
  EXPECT_EQ(unexpected->message, "Unexpected answer from the service (srv.session_ended).");
  EXPECT_EQ(unexpected->code, "error");
}

TEST_F(ViewingTest, SignedOutOrWithoutSignalingNothingIsAsked) {
  Pc& lone = pc(false);
  // Polls this engine itself, because the fixture's helpers read the viewer's events. Code and
  // message are joined into one string so that a single comparison covers both.
  auto outcome = [&](const ConnectArgs& args) {
    auto request = lone.engine->connect(args);
    std::optional<event::ConnectFailed> failed;
    eventually([&] {
      for (auto& e : lone.engine->poll_events()) {
        if (auto* f = std::get_if<event::ConnectFailed>(&e.value)) failed = *f;
      }
      return failed.has_value();
    });
    return failed ? failed->code + ": " + failed->message : std::string("nothing");
  };
  // The target is not a valid ID either. The answer shows that being signed out is checked before
  // the form of the ID.
  EXPECT_EQ(outcome(ConnectArgs{"12345", "full", {}}), "error: You are signed out.");
  attach(lone, bob);
  // Now there is an account and a valid ID, so the missing link to the service is the one obstacle
  // left.
  EXPECT_EQ(outcome(ConnectArgs{host_id, "full", {}}), "offline: Not connected to the Tarnwick service.");
}

TEST_F(ViewingTest, TheOneTimeAndThePermanentPasswordAdmit) {
  configure(*host, R"({"access_mode":"password","require_confirm":false})");
  const std::string otp = host->engine->one_time_password();
  EXPECT_FALSE(connect(otp.c_str())) << "the one-time password admits";
  ASSERT_EQ(all<event::SessionStarted>().size(), 1u);

  ASSERT_TRUE(run(host->engine->set_permanent_password("a permanent secret")));
  configure(*host, R"({"unattended":true})");
  // Read again after the change of settings, so the refusal below cannot come from a password that
  // had merely been replaced in the meantime.
  const std::string now_otp = host->engine->one_time_password();
  const auto refused = connect(now_otp.c_str());
  ASSERT_TRUE(refused) << "unattended, only the permanent password admits";
  EXPECT_EQ(refused->code, "wrong_password");
  EXPECT_FALSE(connect("a permanent secret"));
  EXPECT_EQ(all<event::SessionStarted>().size(), 2u);
  // The session admitted by the one-time password is still open. Changing the host's settings did
  // not end it.
  EXPECT_EQ(viewer->engine->viewer_sessions().get().size(), 2u);
}

// The path report only informs: while the service holds its answer back, the connect goes on
// and the session starts (the host gives the control stream only 5 s).
TEST_F(ViewingTest, AHeldAnswerToThePathReportHoldsUpNoConnect) {
  configure(*host, R"({"access_mode":"password","require_confirm":false})");
  // Holds the answer to the report, not the request that creates the session. If the viewer waited
  // for it, the host would give up on the control stream and the connect would fail.
  service->add_http_fault(HttpFault{.method = "PATCH", .path = "/v1/sessions/", .hold = true});
  const auto failed = connect(host->engine->one_time_password().c_str());
  // Let go before the checks, so that a failing one does not leave the answer held. The streamed
  // message below is evaluated only when the expectation fails, and then `failed` has a value.
  service->release_held();
  EXPECT_FALSE(failed) << failed->code << ": " << failed->message;
  const auto started = all<event::SessionStarted>();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(eventually([&] {
    const auto brokered = service->session(started[0].id);
    return brokered && (brokered->path == "lan" || brokered->path == "p2p");
  })) << "the report reached the service all the same";
}

// The usual flow: the viewer first comes without a password, the host asks for one, and the
// user types what the host's screen shows, maybe mistyping it first; that password still admits.
TEST_F(ViewingTest, ThePasswordTheHostShowsAdmitsAfterAFirstTryWithoutOne) {
  configure(*host, R"({"access_mode":"password","require_confirm":false})");
  // Read once, before the first try. The last connect uses this same copy, so the test fails if a
  // try without a password or with a wrong one makes the host choose a new password.
  const std::string shown = host->engine->one_time_password();
  const auto asked = connect();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->code, "password_required");
  const auto mistyped = connect("not what it shows");
  ASSERT_TRUE(mistyped);
  EXPECT_EQ(mistyped->code, "wrong_password");
  EXPECT_FALSE(connect(shown.c_str())) << "the password the host showed admits";
  EXPECT_EQ(all<event::SessionStarted>().size(), 1u);
}

/// A host whose permanent password admits without asking, granting restart too.
class RunningSessionTest : public ViewingTest {
protected:
  void SetUp() override {
    ViewingTest::SetUp();
    ASSERT_TRUE(run(host->engine->set_permanent_password(kSecret)));
    // Files and audio are refused on purpose. Restart has to be granted here, because no one is
    // asked during the connect and the restart test needs it.
    configure(*host, R"({"access_mode":"password","require_confirm":false,"unattended":true,
                         "default_permissions":{"screen":true,"input":true,"clipboard":true,"files":false,
                                                "audio":false,"restart":true}})");
    viewer_device = *viewer->identity().device_id;
  }

  /// A new session with the permanent password; its id.
  std::string open_session() {
    // Counted first because the history still holds earlier sessions. An empty string tells the
    // caller that none started, so tests check the id before they use it.
    const auto before = all<event::SessionStarted>().size();
    EXPECT_FALSE(connect(kSecret));
    const auto started = all<event::SessionStarted>();
    return started.size() > before ? started.back().id : std::string();
  }
  std::shared_ptr<session::ViewerSession> session_of(const std::string& id) {
    auto entry = viewer->engine->viewer_session(id);
    // Null once the session has been cleaned up. The caller shares ownership of the session for as
    // long as it keeps the result.
    return entry ? (*entry)->session : nullptr;
  }
  std::vector<std::string> ended(const std::string& id) {
    // One entry for each end event, so a size above 1 means that a session was reported as ended
    // twice.
    std::vector<std::string> reasons;
    for (const auto& e : all<event::SessionEnded>()) {
      if (e.id == id) reasons.push_back(e.reason);
    }
    return reasons;
  }
  static bool holds(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  static constexpr const char* kSecret = "a permanent secret";
  std::string viewer_device;
};

TEST_F(RunningSessionTest, StatisticsChatClipboardAndTheHostsNotices) {
  const std::string id = open_session();
  ASSERT_FALSE(id.empty());
  // writes() lists what the engine put on a clipboard, while set_by_other_program stands for a
  // copy made by someone else. Only so can the checks below tell text that was sent over from text
  // that was there already.
  auto& host_clipboard = *host->platform->clipboard;
  auto& viewer_clipboard = *viewer->platform->clipboard;

  auto moving = [&] {
    for (const auto& s : all<event::SessionStats>()) {
      // Early statistics may come before any picture was counted, so the wait goes on until the
      // rate is above zero.
      if (s.id == id && s.fps > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(advance_until_seen(moving)) << "statistics every 500 ms, with the pictures counted";
  const auto stats = all<event::SessionStats>().back();
  // The viewer's statistics call a path outside the local network "direct", where the service's
  // record in the other tests says "p2p".
  EXPECT_THAT(stats.path, ::testing::AnyOf("lan", "direct"));
  EXPECT_EQ(stats.width, 640u);
  EXPECT_EQ(stats.height, 360u);

  auto hosted = host->engine->host_sessions().get();
  ASSERT_TRUE(hosted.contains(id));
  ASSERT_EQ(hosted.at(id).chat.try_send("hello from the host"), async::TrySend::sent);
  auto chat = first<event::Chat>([&](const auto& c) { return c.id == id; });
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->from, "them");
  EXPECT_EQ(chat->text, "hello from the host");
  // Both clocks are the same machine's, and the 5 s allow for the time between the message's
  // arrival and this check.
  EXPECT_NEAR(static_cast<double>(chat->ts), static_cast<double>(unix_time()), 5.0);

  // The host's copy lands here and is not sent back.
  host_clipboard.set_by_other_program("copied on the host");
  auto arrived = [&] { return holds(viewer_clipboard.writes(), "copied on the host"); };
  ASSERT_TRUE(advance_until_seen(arrived));
  // Nothing is expected here, so virtual time simply runs on for 2 s to give an echo the chance to
  // come back.
  advance_until([] { return false; }, 2s);
  EXPECT_FALSE(holds(host_clipboard.writes(), "copied on the host"));

  // This PC's copies go to the host up to 262,144 bytes.
  const std::string largest(kClipboardLimit, 'a');
  viewer_clipboard.set_by_other_program(largest);
  auto sent = [&] { return holds(host_clipboard.writes(), largest); };
  EXPECT_TRUE(advance_until_seen(sent));
  const std::string too_large(300'000, 'b');
  viewer_clipboard.set_by_other_program(too_large);
  advance_until([] { return false; }, 2s);
  EXPECT_FALSE(holds(host_clipboard.writes(), too_large));

  // Switched off, neither way moves.
  ASSERT_TRUE(viewer->engine->set_clipboard(id, false));
  viewer_clipboard.set_by_other_program("kept here");
  host_clipboard.set_by_other_program("kept there");
  advance_until([] { return false; }, 3s);
  EXPECT_FALSE(holds(host_clipboard.writes(), "kept here"));
  EXPECT_FALSE(holds(viewer_clipboard.writes(), "kept there"));

  // Goes from the viewer to the host and back: a successful send proves little by itself, so the
  // test also waits for the host's notice.
  auto privacy = run(session::viewer_set_privacy(session_of(id), true));
  ASSERT_TRUE(privacy);
  auto notice = first<event::Privacy>([&](const auto& p) { return p.id == id; });
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->on);
}

TEST_F(RunningSessionTest, SessionsEndedByTheViewerTheHostOrTheServiceAreCleanedUpOnce) {
  const std::string mine = open_session();
  const std::string theirs = open_session();
  const std::string services = open_session();
  ASSERT_FALSE(mine.empty() || theirs.empty() || services.empty());
  EXPECT_EQ(viewer->engine->viewer_sessions().get().size(), 3u);

  // This PC leaves one, as the disconnect command does; the others go on.
  run(disconnect_viewer(viewer->engine, mine));
  // The session's own loop may have seen the close first and be the one cleaning up.
  ASSERT_TRUE(eventually([&] { return !ended(mine).empty(); }, 20s));
  // The whole list is compared, so the reason must be right and there must be exactly one. It is
  // the same whichever side did the cleaning up.
  EXPECT_EQ(ended(mine), std::vector<std::string>{"you disconnected"});
  EXPECT_TRUE(eventually([&] { return !host->engine->host_sessions().get().contains(mine); }));
  const auto stats_before = all<event::SessionStats>().size();
  // Statistics come every 500 ms, so 1 s leaves room for each session still running to send some.
  // The session that ended must be missing from the new ones.
  advance_until([] { return false; }, 1s);
  std::set<std::string> still;
  for (std::size_t i = stats_before; i < all<event::SessionStats>().size(); ++i)
    still.insert(all<event::SessionStats>()[i].id);
  EXPECT_EQ(still, (std::set<std::string>{theirs, services}));

  ASSERT_TRUE(host->engine->end_host_session(theirs));
  ASSERT_TRUE(eventually([&] { return !ended(theirs).empty(); }, 20s));
  // Here the reason is the text of the closed connection, with the host's code and words in it.
  // The end by the service below has a fixed text, and its "bye" is not shown.
  EXPECT_EQ(ended(theirs), std::vector<std::string>{"io: closed by peer (code 2): ended by the host"});

  ASSERT_TRUE(service->end_session(services, "bye", viewer_device));
  ASSERT_TRUE(eventually([&] { return !ended(services).empty(); }, 20s));
  EXPECT_EQ(ended(services), std::vector<std::string>{"the other side ended the session"});

  // Each end was cleaned up once: one event, one word to the sink, one word to the service.
  advance_until([] { return false; }, 3s);
  // A session can be seen to end in more than one way, by its own loop and by whoever ended it.
  // Counting after 3 s more gives a second cleanup the time to show up.
  for (const auto& id : {mine, theirs, services}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ended(id).size(), 1u);
    const auto ends = sink->ends();
    EXPECT_EQ(std::count(ends.begin(), ends.end(), id), 1);
    EXPECT_EQ(service->session(id)->state, "ended");
  }
  EXPECT_TRUE(viewer->engine->viewer_sessions().get().empty());
}

TEST_F(RunningSessionTest, SigningOutEndsTheSessionsAsClosed) {
  const std::string a = open_session();
  const std::string b = open_session();
  ASSERT_FALSE(a.empty() || b.empty());
  viewer->engine->clear_account();
  ASSERT_TRUE(eventually([&] { return !ended(a).empty() && !ended(b).empty(); }, 20s));
  // Waits on after both ends were seen, so that a second event with another reason would make the
  // comparisons below fail.
  advance_until([] { return false; }, 2s);
  EXPECT_EQ(ended(a), std::vector<std::string>{"closed"});
  EXPECT_EQ(ended(b), std::vector<std::string>{"closed"});
  EXPECT_TRUE(eventually([&] { return host->engine->host_sessions().get().empty(); }, 20s));
}

TEST_F(RunningSessionTest, AfterTheHostRestartsTheViewerConnectsAgain) {
  const std::string first_id = open_session();
  ASSERT_FALSE(first_id.empty());
  // Announces the restart while the session still runs. The viewer has to see the announcement
  // before the session ends, because that is what makes the end start a reconnect.
  ASSERT_TRUE(run(session::viewer_restart(session_of(first_id))));
  ASSERT_TRUE(first<event::HostRestarting>([&](const auto& r) { return r.id == first_id; }));
  // The fake counts the restart and the process goes on, so the test ends the session itself to
  // play the PC going down.
  EXPECT_EQ(host->platform->actions->restarts(), 1);

  // The PC goes away and is offline for the first two attempts.
  service->add_http_fault(HttpFault{"POST", "/v1/sessions", 409, std::nullopt, 0ms, false, 2});
  ASSERT_TRUE(host->engine->end_host_session(first_id));
  ASSERT_TRUE(eventually([&] { return !ended(first_id).empty(); }, 20s));
  auto attempt = [&](std::uint32_t n) {
    return [this, n] {
      const auto r = all<event::Reconnecting>();
      return r.size() >= n;
    };
  };
  // The first attempt comes no sooner than 10 s after the end and the next ones at least 8 s
  // apart, so the third is at least 26 s of virtual time away. Each wait starts counting from
  // zero.
  EXPECT_GE(advance_until(attempt(1), 20s), 10s);
  EXPECT_EQ(all<event::Reconnecting>().back(), (event::Reconnecting{host_id, 1}));
  EXPECT_GE(advance_until(attempt(2), 20s), 8s);
  EXPECT_GE(advance_until(attempt(3), 20s), 8s);
  auto again = first<event::SessionStarted>([&](const auto& s) { return s.id != first_id; });
  ASSERT_TRUE(again) << "the PC answers the third attempt";
  EXPECT_EQ(all<event::Reconnecting>().size(), 3u);
  EXPECT_TRUE(all<event::ReconnectFailed>().empty());
  // Attempts that find the PC offline are not reported as failed connects. The user sees just the
  // reconnecting events.
  EXPECT_TRUE(all<event::ConnectFailed>().empty());

  // Back without a restart announcement: an end is final.
  ASSERT_TRUE(host->engine->end_host_session(again->id));
  ASSERT_TRUE(eventually([&] { return !ended(again->id).empty(); }, 20s));
  // 12 s is longer than the 10 s before a first attempt, so a reconnect started by mistake would
  // already have shown.
  advance_until([] { return false; }, 12s, 1s);
  EXPECT_EQ(all<event::Reconnecting>().size(), 3u);
}

TEST_F(ViewingTest, AReconnectStopsWhenTheHostNowWantsAPassword) {
  configure(*host, R"({"access_mode":"ask"})");
  ASSERT_TRUE(viewer->engine->connect(ConnectArgs{host_id, "full", std::nullopt}));
  // Restart is granted by the answer here, since in ask mode this grant decides what the session
  // may do.
  const std::string id = answer_incoming(true, {.screen = true, .input = true, .restart = true});
  ASSERT_TRUE(first<event::SessionStarted>());
  auto entry = viewer->engine->viewer_session(id);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(run(session::viewer_restart((*entry)->session)));
  ASSERT_TRUE(first<event::HostRestarting>());
  // Drops the test's own share of the entry, which would otherwise keep it alive past the engine's
  // cleanup.
  entry->reset();

  // Changed while the session still runs, so the end that follows leads to a host with new rules.
  // The connect had no password, and the reconnect has none to offer.
  configure(*host, R"({"access_mode":"password","require_confirm":false})");
  ASSERT_TRUE(host->engine->end_host_session(id));
  auto refused = [&] { return !all<event::ConnectFailed>().empty(); };
  ASSERT_TRUE(advance_until_seen(refused));
  // The request is empty because no call to connect stands behind this attempt. The viewer did
  // that by itself.
  EXPECT_EQ(all<event::ConnectFailed>().back(),
            (event::ConnectFailed{"", "password_required", "This device needs a password."}));
  // The next attempt would follow after 8 s, so 10 s are enough to show that none is made.
  advance_until([] { return false; }, 10s, 1s);
  EXPECT_EQ(all<event::Reconnecting>(), std::vector<event::Reconnecting>{(event::Reconnecting{host_id, 1})});
  EXPECT_TRUE(all<event::ReconnectFailed>().empty());
}

/// A viewer whose clipboard and frame sink the test can hold up.
class HeldUpViewerTest : public RunningSessionTest {
protected:
  std::shared_ptr<platform::Platform> viewer_platform() override { return platform; }
  // Both holds are lifted first, also when a failed ASSERT left the test early. The base class
  // then leaves the sessions and waits for the host, which a session still stuck in the clipboard
  // or the sink could hold up.
  void TearDown() override {
    platform->clipboard->release();
    sink->release();
    RunningSessionTest::TearDown();
  }
  /// Whether each session's pictures keep reaching the sink: 10 more each (looked for at most 20 s).
  bool pictures_flow(const std::vector<std::string>& ids) {
    std::map<std::string, int> before;
    // The counts are taken at the call, so pictures delivered earlier do not help. Each session
    // has to bring 10 new ones.
    for (const auto& id : ids) before[id] = sink->frames(id);
    return eventually(
        [&] {
          return std::all_of(ids.begin(), ids.end(),
                             [&](const auto& id) { return sink->frames(id) >= before[id] + 10; });
        },
        20s);
  }

  std::shared_ptr<HeldClipboardPlatform> platform = std::make_shared<HeldClipboardPlatform>();
};

// Each session runs on an executor of its own and the platform's calls go to the blocking pool:
// a session waiting on its clipboard or its frame sink holds up neither the other sessions'
// pictures nor the engine, whose next connect goes through.
TEST_F(HeldUpViewerTest, ASessionHeldUpByThePlatformHoldsUpNoOtherSessionNorTheEngine) {
  const std::string a = open_session();
  const std::string b = open_session();
  ASSERT_FALSE(a.empty() || b.empty());
  ASSERT_TRUE(viewer->engine->set_clipboard(b, false));  // only the first session reads the clipboard
  // Checked before anything is held, so that a later failure points to the hold and not to a
  // session that never showed pictures.
  ASSERT_TRUE(pictures_flow({a, b}));

  // A clipboard read that does not come back.
  platform->clipboard->hold();
  platform->fake.clipboard->set_by_other_program("copied by a program that answers slowly");
  ASSERT_TRUE(advance_until_seen([&] { return platform->clipboard->holding(); }))
      << "the first session reads the clipboard";
  EXPECT_TRUE(pictures_flow({a, b})) << "both sessions' pictures, the waiting one's too";
  const std::string c = open_session();
  EXPECT_FALSE(c.empty()) << "a connect while a session waits on the clipboard";
  platform->clipboard->release();

  // A frame sink that does not come back for the first session.
  sink->hold(a);
  // Makes sure a picture is really stuck in the sink. Without this the checks below could pass
  // before the hold had any effect.
  ASSERT_TRUE(sink->holding());
  EXPECT_TRUE(pictures_flow({b})) << "the other session's pictures";
  const std::string d = open_session();
  EXPECT_FALSE(d.empty()) << "a connect while a session waits on the frame sink";
  sink->release();
  // The first session is in the list again: once released it must go on showing pictures, and the
  // one opened during the hold must show them too.
  EXPECT_TRUE(pictures_flow({a, b, d}));
}

}  // namespace
}  // namespace tw::engine
