// The live-session commands through the dispatcher with a real engine: a viewer session in the
// engine's table runs against a hand-written host that records what arrives, and a hosted
// session's chat queue stands in the host table. Each command's answer, text, request and event.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>

#include "shell/command_table.hpp"
#include "shell/dispatcher.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/engine.hpp"
#include "tw/engine/runtime.hpp"
#include "tw/engine/testing/sessions.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "tw/session/testing/raw_host.hpp"
#include "tw/shell/testing/fake_app.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using session::ViewerMsg;

// The raw host session and the entry in the engine's table must use the same id, since the
// commands find the session by it.
const std::string kId = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";

// Turns either outcome of a command into one string the test can compare. It writes through a
// reference, so the string has to live until the command has settled.
class Settles final : public Responder {
public:
  explicit Settles(std::string& out) : out_(out) {}
  void resolve(std::string json) override { out_ = json; }
  void reject(std::string text) override { out_ = "error: " + text; }

private:
  std::string& out_;
};

/// Remembers the sessions whose end it was told.
class EndsSink final : public session::FrameSink {
public:
  // Frames are ignored; only the ends matter to these tests.
  void on_frame(const std::string&, const session::ViewerFrame&) override {}
  void on_end(const std::string& id) override {
    // The lock lets the engine report an end from one of its own threads while the test reads the
    // list; `ended` therefore hands out a copy, not a reference.
    std::lock_guard lock(mutex_);
    ended_.push_back(id);
  }
  std::vector<std::string> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> ended_;
};

// Runs a real engine on a fake platform and gives it to a fake app, so that commands take the same
// way through the dispatcher as calls from the page. The folder name holds the process id, which
// keeps test processes running side by side apart.
class SessionCommands : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-session-commands-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would bring its settings and keys into
    // this run.
    fs::remove_all(dir_);
    auto store = crypto::open_secure_store(dir_ / "secure");
    ASSERT_TRUE(store);
    engine::EngineOptions o;
    o.data_dir = dir_;
    o.version = "0.9.0";
    o.secure_store = *store;
    o.platform = std::make_shared<platform::testing::FakePlatform>();
    auto e = engine::Engine::start(std::move(o), runtime_.handle());
    ASSERT_TRUE(e) << e.error().text();
    engine_ = *e;
    engine_->set_frame_sink(sink_);
    // The commands reach the engine through the app's state; the fixture keeps its own pointer for
    // checks and for the shutdown.
    app_.state_->engine = engine_;
  }
  void TearDown() override {
    // The app gives up its pointer first, so no command can reach the engine while it stops.
    app_.state_->engine.reset();
    // Null when an assertion in SetUp failed before the engine started; then there is nothing to
    // stop.
    if (engine_) {
      // The shutdown is a coroutine that runs on the runtime's threads. This thread waits for its
      // future, at most 60 seconds, so a hang is reported as a failure.
      auto done = boost::asio::co_spawn(runtime_.handle().executor, engine_->shutdown(), boost::asio::use_future);
      EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the engine did not stop";
    }
    engine_.reset();
    fs::remove_all(dir_);
  }

  // One call as the page makes it: the answer's JSON text, or "error: " and the text.
  std::string call(std::string name, const std::string& args) {
    std::string out;
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    Invocation inv{name, *parsed, &app_.window, std::make_shared<Settles>(out)};
    EXPECT_TRUE(invoke_handler(app_, runtime_.handle().executor, std::move(inv)));
    // Keeps running the work posted to the app until the responder has written something. An empty
    // string means "not answered yet", which works because a JSON answer has at least one
    // character and an error has its prefix.
    app_.run_posted_until([&] { return !out.empty(); });
    return out;
  }

  void add_viewer_session(std::shared_ptr<session::ViewerSession> s) {
    engine::testing::add_viewer_session(*engine_, kId, std::move(s));
  }

  // Polling takes the events out of the queue: a second call returns only what happened since the
  // first. The tests count on this when they expect exactly one event after each step.
  std::vector<engine::EngineEvent> events() { return engine_->poll_events(); }

  fs::path dir_;
  // Declared before the engine and the app, so it is destroyed after them: members go in reverse
  // order, and the engine's work runs on this runtime.
  engine::Runtime runtime_{2, 1};
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<EndsSink> sink_ = std::make_shared<EndsSink>();
  testing::FakeApp app_;
};

TEST_F(SessionCommands, EachCommandReachesTheOtherPcAndAnswersNull) {
  session::testing::RawHostSession live(kId);
  ASSERT_TRUE(live.start());
  add_viewer_session(live.viewer);
  // The frame rate is not an argument of engine_set_quality. It comes from the settings, which is
  // why the expected SetQuality below carries 60.
  ASSERT_TRUE(engine_->apply_config_patch(*json::parse(R"({"max_fps":60})")));

  const std::string id = R"("id":")" + kId + R"(")";
  // The preset name is passed on as given, even one like "fancy"; this side does not check it
  // against a list.
  EXPECT_EQ(call("engine_set_quality", "{" + id + R"(,"preset":"fancy"})"), "null");
  EXPECT_EQ(call("engine_select_monitor", "{" + id + R"(,"monitor":7})"), "null");
  EXPECT_EQ(call("engine_restart_remote", "{" + id + "}"), "null");
  EXPECT_EQ(call("engine_set_privacy", "{" + id + R"(,"on":true})"), "null");
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(call("engine_chat_send", "{" + id + R"(,"text":"  two words \u3000"})"), "null");
  EXPECT_EQ(call("engine_send_sas", "{" + id + "}"),
            "error: Ctrl+Alt+Del needs the Tarnwick service on the remote PC (unattended access)");
  // The requests in the order of the calls. The refused Ctrl+Alt+Del call has no entry, so the
  // comparison also shows that nothing was sent for it.
  const std::vector<ViewerMsg> want{{ViewerMsg::SetQuality{"fancy", 60}},
                                    {ViewerMsg::SelectMonitor{7}},
                                    {ViewerMsg::Restart{}},
                                    {ViewerMsg::SetPrivacy{true}},
                                    {ViewerMsg::Chat{"two words"}}};
  EXPECT_EQ(live.requests(want.size()), want);

  // Of all the calls above, only the chat message leaves an event, as the sender's own copy marked
  // "me".
  const auto queued = events();
  ASSERT_EQ(queued.size(), 1u);
  const auto* chat = std::get_if<engine::event::Chat>(&queued[0].value);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->id, kId);
  EXPECT_EQ(chat->from, "me");
  EXPECT_EQ(chat->text, "two words");
  const auto ts = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(chat->ts));
  EXPECT_LE(ts, std::chrono::system_clock::now());
  // The time stamp is in whole seconds, so it may lie just before the call: sent at 5.7 s, it
  // reads 5 s, which is less than `before`. The one second of slack covers that.
  EXPECT_GE(ts, before - std::chrono::seconds(1));

  // Disconnect: goodbye, the connection closes with "viewer left", the surface is told, and one
  // "session-ended" follows; a second disconnect finds nothing and still answers null.
  EXPECT_EQ(call("engine_disconnect", "{" + id + "}"), "null");
  // Five requests came before, so the goodbye is the sixth and last.
  EXPECT_EQ(live.requests(want.size() + 1).back(), ViewerMsg{ViewerMsg::Bye{}});
  const auto closed = live.viewer_conn->close_info();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 0u);
  EXPECT_EQ(closed->reason, "viewer left");
  EXPECT_EQ(sink_->ended(), std::vector<std::string>{kId});
  EXPECT_EQ(engine::testing::viewer_session_count(*engine_), 0u);
  EXPECT_EQ(call("engine_disconnect", "{" + id + "}"), "null");
  const auto ended = events();
  ASSERT_EQ(ended.size(), 1u);
  const auto* end = std::get_if<engine::event::SessionEnded>(&ended[0].value);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->id, kId);
  EXPECT_EQ(end->reason, "you disconnected");
  // Still one entry after two disconnects: the surface is told of an end once.
  EXPECT_EQ(sink_->ended(), std::vector<std::string>{kId});
}

TEST_F(SessionCommands, AnAccountIsAttachedOnlyWithAWebAddress) {
  EXPECT_EQ(call("engine_attach_account", R"({"apiBase":"file:///etc/passwd","accessToken":"t","userId":"u"})"),
            "error: bad service address: not an http or https address with a host");
  // The refusal comes before anything is stored, so no user counts as signed in.
  EXPECT_EQ(engine::testing::signed_in_user(*engine_), std::nullopt);
  EXPECT_EQ(call("engine_attach_account", R"({"apiBase":"https://cp.example.test/","accessToken":"t","userId":"u"})"),
            "null");
  // The trailing slash is dropped before the address is kept.
  EXPECT_EQ(engine::testing::service_address(*engine_), "https://cp.example.test");
}

TEST_F(SessionCommands, TextsWithoutASession) {
  struct Row {
    const char* name;
    const char* args;
    const char* answer;
  };
  // The order of checks shows in the chat rows: with the same unknown id, "hi" fails on the
  // session but blank text fails on being empty, so the text is checked first. Disconnecting an
  // unknown session is no error, since the wanted state is already reached.
  const Row rows[] = {
      {"engine_set_quality", R"({"id":"nope","preset":"speed"})", "error: no such session"},
      {"engine_select_monitor", R"({"id":"nope","monitor":0})", "error: no such session"},
      {"engine_restart_remote", R"({"id":"nope"})", "error: no such session"},
      {"engine_set_privacy", R"({"id":"nope","on":false})", "error: no such session"},
      {"engine_chat_send", R"({"id":"nope","text":"hi"})", "error: no such session"},
      {"engine_chat_send", R"({"id":"nope","text":" \t "})", "error: empty message"},
      {"engine_send_sas", R"({"id":"nope"})",
       "error: Ctrl+Alt+Del needs the Tarnwick service on the remote PC (unattended access)"},
      {"engine_disconnect", R"({"id":"nope"})", "null"},
      {"engine_screenshot", R"({"id":"nope"})", "error: no such session"},
      {"engine_record_start", R"({"id":"nope"})", "error: no such session"},
      {"engine_record_stop", R"({"id":"nope"})", "error: no such session"},
      {"recording_export", R"({"id":"1700000000-00000000"})", "error: unknown recording"},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.name, r.args), r.answer) << r.name << " " << r.args;
  // 4097 characters are refused for their length although the session is unknown too, so this
  // check also comes before the look-up.
  EXPECT_EQ(call("engine_chat_send", R"({"id":"nope","text":")" + std::string(4097, 'x') + R"("})"),
            "error: that message is too long");
  // No refused call may leave an event or report an end.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(sink_->ended().empty());
}

TEST_F(SessionCommands, ChatInASessionHostedHere) {
  auto [tx, rx] = async::make_channel<std::string>(async::kUnbounded);
  engine::testing::add_host_session(*engine_, "h1", tx);
  // The test drops its own sender, so the channel depends on the one handed to the host table, as
  // with a real hosted session.
  tx.reset();
  EXPECT_EQ(call("engine_chat_send", R"({"id":"h1","text":" hello "})"), "null");
  // Does not wait: the trimmed message must already be in the queue when the command has answered.
  auto [status, text] = rx.try_recv();
  EXPECT_EQ(status, async::RecvStatus::item);
  EXPECT_EQ(text, "hello");
  // This also empties the event queue, so the check at the end sees only what the two failed
  // messages would have added.
  ASSERT_EQ(events().size(), 1u);

  rx.close();  // the hosted session's loop has ended; its entry is still there
  EXPECT_EQ(call("engine_chat_send", R"({"id":"h1","text":"late"})"), "error: the session has ended");
  // With the entry gone, the same command gives a different text: a session that has ended but is
  // still listed is told apart from one that is unknown.
  engine::testing::remove_host_session(*engine_, "h1");
  EXPECT_EQ(call("engine_chat_send", R"({"id":"h1","text":"later"})"), "error: no such session");
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace tw::shell
