// The host's side of a brokered request against the stand-in: every access-policy row, the user's
// answer, its expiry and a late answer, remembered viewers and requests waiting side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "engine_fixture.hpp"
#include "hosting/hosting.hpp"
#include "paths/paths.hpp"
#include "tw/common/encoding.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/session/viewer.hpp"

namespace tw::engine {
namespace {

using control_plane::testing::Device;
using control_plane::testing::eventually;
using control_plane::testing::SignedIn;
using testing::Pc;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Alice's account owns the host PC, and Bob's is a separate account whose devices reach it as
// strangers. The tests read both sides of a request: the viewer's own socket through `outcome`,
// and the host engine's event queue through `drain`.
class HostingTest : public testing::EngineServiceTest {
protected:
  void SetUp() override {
    EngineServiceTest::SetUp();
    // The clock is made before `pc()` and is the one the expiry test advances, so the 30 s answer
    // limit passes without a real wait.
    time = std::make_shared<async::VirtualTime>();
    alice = sign_in(testing::kAlice);
    bob = sign_in(testing::kBob);
    host = &pc();
    attach(*host, alice);
    // `public_id` is dereferenced unchecked on the next line, so the host must be hosting first. A
    // fatal failure here also keeps gtest from running the test body.
    ASSERT_TRUE(eventually([&] { return host->hosting(); }));
    host_id = *host->identity().public_id;
  }

  void configure(const char* patch) {
    // The parsed patch is dereferenced without a check, so `patch` has to be valid JSON. A failed
    // ASSERT below leaves only this helper; the calling test carries on.
    auto applied = host->engine->apply_config_patch(*json::parse(patch));
    ASSERT_TRUE(applied) << applied.error().text();
  }

  /// `viewer` asks for a session with the host; the session's id.
  std::string request(const Device& viewer, const SignedIn& who) {
    // The body is joined as plain text with no escaping, which suits ids that contain no quotes or
    // backslashes. `who` should be the account `viewer` was enrolled under, since the call carries
    // that account's token.
    const std::string body = R"({"device_id":")" + viewer.id + R"(","target":")" + host_id + R"(","mode":"full"})";
    const auto answer = http->post("/v1/sessions", body, who.access_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.text("session_id");
  }

  /// What the viewer hears of the session: "ready", or the reason of the refusal.
  static std::string outcome(Device& viewer, const std::string& session_id) {
    // Each message gets a new 10 s limit, and messages of other sessions are taken and dropped.
    // With two sessions on one viewer, asking for the later one first would lose the earlier one's
    // answer.
    while (auto text = viewer.ws->next(10s)) {
      const auto envelope = control_plane::testing::parse_envelope(*text);
      if (envelope.sid != session_id) continue;
      if (envelope.type == "srv.session_ready") return "ready";
      if (envelope.type == "srv.session_denied") {
        // The refusal's reason sits inside the envelope's body: base64url text that decodes to
        // JSON with a "reason" string. The steps are unchecked, so a malformed body breaks the
        // test here rather than returning a value.
        auto body = common::base64url_decode(envelope.body);
        auto value = json::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        return std::string(*value->find("reason")->as_string());
      }
    }
    return "nothing";
  }

  /// Takes the host's queued events: "incoming" and "incoming-cancelled" are kept, others dropped.
  void drain() {
    // Polling takes events off the queue, so what is found is appended to lists that last the
    // whole test. A request that arrives while another is awaited is therefore still found later.
    for (auto& e : host->engine->poll_events()) {
      if (auto* i = std::get_if<event::Incoming>(&e.value)) asked.push_back(*i);
      if (auto* c = std::get_if<event::IncomingCancelled>(&e.value)) cancelled.push_back(c->request);
    }
  }
  /// The "incoming" event of `session_id`, once it has come.
  std::optional<event::Incoming> incoming_of(const std::string& session_id) {
    std::optional<event::Incoming> found;
    // The result of `eventually` is ignored on purpose of the return type: when the event never
    // comes, `found` stays empty and the caller's ASSERT reports it.
    eventually([&] {
      drain();
      for (auto& i : asked) {
        if (i.request == session_id) found = i;
      }
      return found.has_value();
    });
    return found;
  }
  bool asked_about(const std::string& session_id) {
    // Looks once and does not wait, so a "false" means something only after the request has been
    // settled, for instance once `outcome` has returned.
    drain();
    return std::any_of(asked.begin(), asked.end(), [&](const event::Incoming& i) { return i.request == session_id; });
  }

  SignedIn alice, bob;
  // Borrowed from the reference `pc()` returns; this class does not delete it.
  Pc* host = nullptr;
  std::string host_id;
  std::vector<event::Incoming> asked;
  std::vector<std::string> cancelled;
};

TEST_F(HostingTest, EveryAccessPolicyRow) {
  struct Case {
    const char* what;
    const char* patch;
    bool same_account;    ///< the viewer is Alice's other device, not Bob's
    std::string refused;  ///< the refusal's reason; empty when the request goes on
    bool asks;            ///< an "incoming" event, then accepted by the user
    bool shown_in_address_book;
  };
  // The rows run in this order against one host, each applying a patch that names only some
  // settings. The fourth row turns `address_book_only` off, and the two after it use Bob without
  // naming it, so take care when reordering.
  const Case cases[] = {
      {"deny", R"({"access_mode":"deny"})", true, "this device does not accept connections", false, false},
      {"known devices only, a stranger", R"({"access_mode":"ask","address_book_only":true})", false,
       "this device only accepts requests from known devices", false, false},
      {"known devices only, the same account", R"({"access_mode":"ask","address_book_only":true})", true, "", true,
       true},
      {"password without confirmation",
       R"({"access_mode":"password","require_confirm":false,"address_book_only":false})", false, "", false, false},
      {"password with confirmation", R"({"access_mode":"password","require_confirm":true})", false, "", true, false},
      {"ask", R"({"access_mode":"ask","require_confirm":false})", false, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.patch);
    // A new device for each row, so nothing said to an earlier viewer can be mistaken for this
    // one's answer. For Alice's rows the device belongs to the host's own account, which is what
    // makes it a known one.
    Device viewer = control_plane::testing::enrol_and_connect(*http, c.same_account ? alice : bob);
    const std::string sid = request(viewer, c.same_account ? alice : bob);
    if (c.asks) {
      // This local hides the fixture's `asked` list inside the block; `incoming_of` still fills
      // the list.
      auto asked = incoming_of(sid);
      ASSERT_TRUE(asked);
      EXPECT_EQ(asked->peer_id, viewer.public_id);
      EXPECT_EQ(asked->peer_name, "test pc");
      EXPECT_EQ(asked->in_address_book, c.shown_in_address_book);
      EXPECT_EQ(asked->expires_in_secs, 30u);
      // The user's answer must come before `outcome` is called: the request is held until then,
      // and nothing advances the virtual clock here to end it.
      ASSERT_TRUE(host->engine->respond_incoming(sid, true, Permissions{.screen = true}, false));
    }
    EXPECT_EQ(outcome(viewer, sid), c.refused.empty() ? "ready" : c.refused);
    // Checked after the outcome, when the host has already decided, so an "incoming" event raised
    // on the way would be in the queue.
    if (!c.asks) {
      EXPECT_FALSE(asked_about(sid));
    }
  }
}

TEST_F(HostingTest, DeclinedUnansweredAndLateAnswers) {
  Device viewer = control_plane::testing::enrol_and_connect(*http, bob);

  // No policy is configured in this test: it relies on the default asking the user about a
  // stranger such as Bob.
  const std::string declined = request(viewer, bob);
  ASSERT_TRUE(incoming_of(declined));
  ASSERT_TRUE(host->engine->respond_incoming(declined, false, Permissions{}, false));
  EXPECT_EQ(outcome(viewer, declined), "declined");

  // Nobody answers: 30 s later (the answer limit) the request is withdrawn and refused.
  const std::string unanswered = request(viewer, bob);
  ASSERT_TRUE(incoming_of(unanswered));
  // The answer's timer has to be asleep on the virtual clock before time moves; if it started
  // after the advance, its 30 s would count from the later moment. The count is exact, so another
  // timer in the engine would change it.
  ASSERT_TRUE(eventually([&] { return time->sleepers() == 3; }));  // the tick, the heartbeat, the answer
  time->advance(29s);
  EXPECT_TRUE(cancelled.empty());
  // 29 s + 1 s = 30 s, which reaches the limit exactly.
  time->advance(1s);
  EXPECT_EQ(outcome(viewer, unanswered), "no answer");
  drain();
  // The whole list is compared, so this also shows that the request declined above produced no
  // cancellation.
  EXPECT_EQ(cancelled, std::vector<std::string>{unanswered});
  auto late = host->engine->respond_incoming(unanswered, true, Permissions{.screen = true}, false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "that request is no longer pending");
}

TEST_F(HostingTest, TwoRequestsWaitApartAndARememberedViewerJoinsTheAddressBook) {
  Device first = control_plane::testing::enrol_and_connect(*http, bob, "first");
  Device second = control_plane::testing::enrol_and_connect(*http, bob, "second");
  const std::string a = request(first, bob);
  const std::string b = request(second, bob);
  ASSERT_TRUE(incoming_of(a));
  ASSERT_TRUE(incoming_of(b));
  // Answered in the opposite order to their arrival: declining the second must leave the first
  // pending, which the acceptance below proves.
  ASSERT_TRUE(host->engine->respond_incoming(b, false, Permissions{}, false));
  EXPECT_EQ(outcome(second, b), "declined");
  // The last argument asks the host to remember the viewer; the other answers in these tests pass
  // false.
  ASSERT_TRUE(host->engine->respond_incoming(a, true, Permissions{.screen = true, .files = true}, true));
  EXPECT_EQ(outcome(first, a), "ready");
  // The book is read with Alice's token because the host is hers. It is polled, since the entry
  // may appear after the viewer has heard "ready", and the id is searched for as plain text in the
  // reply.
  EXPECT_TRUE(eventually([&] {
    const auto book = http->get("/v1/address-book", alice.access_token).body;
    return book.find(first.public_id) != std::string::npos;
  }));
}

/// A viewer made of another engine's enrolment and signaling, driving the path and the session
/// itself: the host's half is the engine under test.
struct TestViewer {
  // Members are destroyed in reverse order, so this reference to the transport is given up after
  // the session's.
  std::shared_ptr<transport::TransportSession> transport;
  std::shared_ptr<session::ViewerSession> session;
  std::string session_id;
  async::Receiver<session::ViewerFrame> frames;
  async::Receiver<session::SessionEvent> events;
};

// Parameters are taken by value because the coroutine outlives the call that creates it:
// references to a caller's temporaries would dangle at the first suspension.
asio::awaitable<Result<TestViewer>> view_host(std::shared_ptr<EngineParts> viewer, std::string host_id,
                                              std::optional<std::string> password) {
  // All three exist only once the viewer is attached, which is why the tests wait for
  // `viewer.hosting()` before calling this.
  auto account = viewer->account().get();
  auto device = viewer->device().get();
  auto handle = viewer->signaling().get();
  if (!account || !device || !handle) co_return fail("the viewer is not connected");
  // The call is stored in a variable and then awaited, because GCC 12 destroys temporaries inside
  // a co_await expression twice. The session start below is split for the same reason.
  auto open = account->cp.call(
      "POST", "/v1/sessions", account->access_token,
      json::Value::object({{"device_id", device->device_id}, {"target", std::move(host_id)}, {"mode", "full"}}));
  auto opened = co_await std::move(open);
  if (!opened) co_return fail(opened.error().error());
  const std::string sid(*opened->find("session_id")->as_string());
  auto sub = subscribe_cp_messages(*handle, sid);
  auto message = co_await wait_cp_message(sub, 25s, viewer->signaling_options().time);
  if (!message) co_return fail(message.error());
  // A refusal by the service ends here with just the message type as the error, so its reason text
  // is not passed on.
  if (message->type != "srv.session_ready") co_return fail(message->type);
  auto ready = message->decode_body<SessionReady>();
  if (!ready) co_return fail("malformed envelope");
  auto keys = co_await fetch_cp_keys(account->cp);
  if (!keys) co_return fail(keys.error());
  PathEnvironment env;
  // Both engines run in this one process, so the path may use loopback addresses.
  env.loopback_candidates = true;
  env.time = viewer->signaling_options().time;
  auto path = co_await open_viewer_path(env, device->device_id, device->key, *ready, *keys, *handle, sub);
  if (!path) co_return fail(path.error().text);
  auto decoder = viewer->platform()->open_video_decoder();
  if (!decoder) co_return fail(decoder.error());
  // Unbounded, so a test that never reads its frames or events does not hold up the session that
  // sends them.
  auto [frame_tx, frame_rx] = async::make_channel<session::ViewerFrame>(async::kUnbounded);
  auto [event_tx, event_rx] = async::make_channel<session::SessionEvent>(async::kUnbounded);
  // The password is used nowhere else in this function, so a wrong one gets through brokering and
  // path set-up and is refused only when the session starts.
  auto start = session::ViewerSession::start(path->connection, session::ViewerConfig{ready->ticket, sid, password},
                                             std::move(*decoder), std::move(frame_tx), std::move(event_tx));
  auto started = co_await std::move(start);
  if (!started) co_return fail(started.error().text());
  co_return TestViewer{path->transport, *started, sid, std::move(frame_rx), std::move(event_rx)};
}

/// Runs `task` on a strand of the engines' runtime and waits for its result.
template <class T>
T in_strand_of(Runtime& runtime, asio::awaitable<T> task) {
  // The calling thread blocks until the task ends, so this must be called from the test's thread
  // and not from one the runtime needs to run the task.
  auto strand = asio::make_strand(runtime.handle().executor);
  auto done = asio::co_spawn(strand, std::move(task), asio::use_future);
  // On a timeout the task is not cancelled. An exception thrown inside the task comes out of
  // `get()` below.
  if (done.wait_for(120s) != std::future_status::ready) throw std::runtime_error("the task did not end");
  return done.get();
}

TEST_F(HostingTest, AHostedSessionRunsUntilTheHostEndsItAndTheOneTimePasswordChanges) {
  configure(R"({"access_mode":"password","require_confirm":false})");
  Pc& viewer = pc();
  attach(viewer, bob);
  ASSERT_TRUE(eventually([&] { return viewer.hosting(); }));
  const std::string otp = host->engine->one_time_password();
  auto in_strand = [&](auto task) { return in_strand_of(runtime_, std::move(task)); };

  // The usual first try comes without a password, and the user may mistype it: neither spends
  // the one-time password the host's screen shows.
  auto asked = in_strand(view_host(viewer.engine, host_id, std::nullopt));
  ASSERT_FALSE(asked);
  EXPECT_THAT(asked.error().text(), ::testing::HasSubstr("this device requires a password"));
  auto refused = in_strand(view_host(viewer.engine, host_id, "not-the-password"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("wrong password"));
  std::vector<std::string> ended_before;
  // Both refused sessions must be over before the password is compared, because it is at a
  // session's end that it would be replaced. This also takes their end events out of the queue,
  // ahead of the third session's.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : host->engine->poll_events()) {
      if (auto* x = std::get_if<event::HostSessionEnded>(&e.value)) ended_before.push_back(x->id);
    }
    return ended_before.size() == 2;
  })) << "both refused sessions ended on the host";
  EXPECT_EQ(host->engine->one_time_password(), otp);

  const std::string otp2 = otp;
  auto running = in_strand(view_host(viewer.engine, host_id, otp2));
  ASSERT_TRUE(running) << running.error().text();
  auto frame = running->frames.recv_for(20s);
  EXPECT_TRUE(frame.second.has_value()) << "the host's pictures reach the viewer";
  std::vector<EngineEvent> seen;
  ASSERT_TRUE(eventually([&] {
    // Events are kept as they are polled, since a second poll would not return them; the search
    // below then needs no further wait.
    for (auto& e : host->engine->poll_events()) seen.push_back(e);
    return std::any_of(seen.begin(), seen.end(),
                       [](const EngineEvent& e) { return std::holds_alternative<event::HostSessionStarted>(e.value); });
  }));
  const auto started = std::find_if(seen.begin(), seen.end(), [](const EngineEvent& e) {
    return std::holds_alternative<event::HostSessionStarted>(e.value);
  });
  EXPECT_EQ(std::get<event::HostSessionStarted>(started->value),
            (event::HostSessionStarted{running->session_id, "Fake PC", *viewer.identity().public_id, "full"}));

  // The host ends it: the viewer hears why, the host reports the end and rotates its password.
  ASSERT_TRUE(host->engine->end_host_session(running->session_id));
  bool viewer_told = false;
  // Stops at the Ended event, or when 10 s bring no event at all, which leaves `viewer_told`
  // false.
  while (auto e = running->events.recv_for(10s).second) {
    if (std::holds_alternative<session::session_event::Ended>(e->value)) {
      viewer_told = true;
      break;
    }
  }
  EXPECT_TRUE(viewer_told);
  std::optional<event::HostSessionEnded> ended;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : host->engine->poll_events()) {
      if (auto* x = std::get_if<event::HostSessionEnded>(&e.value)) ended = *x;
    }
    return ended.has_value();
  }));
  EXPECT_EQ(ended->id, running->session_id);
  // The password is replaced just after the event is queued: it admitted its one session.
  EXPECT_TRUE(eventually([&] { return host->engine->one_time_password() != otp2; }));
  // The session is gone from the host, so ending it a second time reports failure.
  EXPECT_FALSE(host->engine->end_host_session(running->session_id));
  // The used password is now just a wrong one, even for the viewer it admitted before.
  auto again = in_strand(view_host(viewer.engine, host_id, otp2));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), ::testing::HasSubstr("wrong password"));
}

// Failed password attempts add up across hosted sessions: a one-time password that outlives a
// failed attempt cannot be guessed one fresh session after another.
TEST_F(HostingTest, FailedPasswordAttemptsAddUpAcrossSessions) {
  configure(R"({"access_mode":"password","require_confirm":false})");
  Pc& viewer = pc();
  attach(viewer, bob);
  ASSERT_TRUE(eventually([&] { return viewer.hosting(); }));
  const std::string otp = host->engine->one_time_password();
  // Each guess opens a session of its own. The sixth is still answered "wrong password"; the lock
  // it sets shows only on the seventh try.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    auto refused = in_strand_of(runtime_, view_host(viewer.engine, host_id, "guess-" + std::to_string(attempt)));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("wrong password")) << "attempt " << attempt;
  }
  auto locked = in_strand_of(runtime_, view_host(viewer.engine, host_id, otp));
  ASSERT_FALSE(locked) << "the sixth failure locks the host, even for the right password";
  EXPECT_THAT(locked.error().text(), ::testing::HasSubstr("too many attempts; locked for"));
  // Neither the failures nor the lock replace the one-time password.
  EXPECT_EQ(host->engine->one_time_password(), otp);
}

TEST(HostingRules, WaitsPresetsAndEndReasons) {
  // The wait is held between 1 s and the limit given: -5 and 0 become 1, 12 stays, and 300 becomes
  // 30.
  EXPECT_EQ(incoming_wait_secs(-5, 30s), 1u);
  EXPECT_EQ(incoming_wait_secs(0, 30s), 1u);
  EXPECT_EQ(incoming_wait_secs(12, 30s), 12u);
  EXPECT_EQ(incoming_wait_secs(300, 30s), 30u);

  // No preset stays "no preset" and does not turn into an empty set of permissions.
  EXPECT_EQ(preset_permissions(std::nullopt), std::nullopt);
  // The screen is granted although the map says false, and the map's "audio" entry does not appear
  // among the permissions expected.
  EXPECT_EQ(preset_permissions(PermissionMap{{"input", true}, {"files", true}, {"audio", true}, {"screen", false}}),
            (Permissions{.screen = true, .input = true, .files = true}));

  const std::string long_reason = std::string(200, 'x') + "\n";
  std::string with_breaks;
  // Each turn adds five characters, two of them letters: 500 in all, 200 letters. The expected 120
  // letters show that control characters go before the cut; cutting first would leave 24 turns, or
  // 48 letters.
  for (int i = 0; i < 100; ++i) with_breaks += "ab\r\n\x01";
  struct Case {
    std::string in;
    std::string out;
  };
  // Trimming comes before the comparison, so " ended_by_user\n" is recognised and a reason of
  // nothing but white space counts as empty. Literals are split before a "b" because a hex escape
  // would otherwise take that letter as another digit.
  const Case reasons[] = {
      {"", "ended by the service"},
      {"  \t ", "ended by the service"},
      {"bye", "the other side ended the session"},
      {" ended_by_user\n", "the other side ended the session"},
      {"maintenance", "maintenance"},
      {long_reason, std::string(120, 'x')},
      {with_breaks,
       [] {
         std::string s;
         // 60 times two letters is 120, the same limit that shortens the 200 x's above.
         for (int i = 0; i < 60; ++i) s += "ab";
         return s;
       }()},
      {"caf\xc3\xa9\xc2\x85!", "caf\xc3\xa9!"},  // U+0085 is a control character
      // Unicode white space at the ends goes; inside it stays.
      {"\xc2\xa0maintenance\xe3\x80\x80", "maintenance"},                            // U+00A0, U+3000
      {"\xe2\x80\x83 bye\xe2\x80\xaf", "the other side ended the session"},          // U+2003, U+202F
      {"\xe1\x9a\x80\xe2\x80\xa8\xe2\x80\xa9\xe2\x81\x9f", "ended by the service"},  // U+1680 U+2028 U+2029 U+205F
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      // Not white space: U+200B (zero width space) and U+FEFF are kept.
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},
  };
  for (const Case& c : reasons) EXPECT_EQ(session_end_reason(c.in), c.out) << c.in;
}

TEST(HostingRules, TheAccessPolicyTakesTheFirstRuleThatMatches) {
  SessionRequest stranger;
  SessionRequest colleague;
  colleague.same_account = true;
  EngineConfig deny;
  deny.access_mode = AccessMode::deny;
  // With a viewer of the same account, the known-devices rule would let the request through, so
  // the refusal expected below can come only from `deny`.
  deny.address_book_only = true;
  // `access_mode` is left at its default, which the expected decision shows to be asking. The two
  // password-related settings are turned on to show that they do not alter it.
  EngineConfig unattended_ask;
  unattended_ask.unattended = true;
  unattended_ask.password_set = true;
  EXPECT_EQ(decide_access(deny, colleague), AccessDecision(access::Refuse{"this device does not accept connections"}));
  EXPECT_EQ(decide_access(unattended_ask, stranger), AccessDecision(access::Ask{.password = false}))
      << "ask checks no password, whatever is set";
}

}  // namespace
}  // namespace tw::engine
