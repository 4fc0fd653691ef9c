// The dispatcher with the real command table: names, argument reading with the exact rejection
// texts, synchronous answers, and asynchronous answers coming back through the main-thread post.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "shell/command_table.hpp"
#include "shell/dispatcher.hpp"
#include "surface/surface.hpp"
#include "tw/common/encoding.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/runtime.hpp"
#include "tw/shell/testing/fake_app.hpp"
#include "tw/updater/updater.hpp"

namespace tw::shell {
namespace {

using testing::FakeApp;

struct Settled {
  std::optional<std::string> value;  // JSON text
  std::optional<std::string> error;
};

class RecordingResponder final : public Responder {
public:
  explicit RecordingResponder(Settled& out) : out_(out) {}
  void resolve(std::string json) override {
    EXPECT_FALSE(out_.value || out_.error) << "settled twice";
    out_.value = std::move(json);
  }
  void reject(std::string text) override {
    EXPECT_FALSE(out_.value || out_.error) << "settled twice";
    out_.error = std::move(text);
  }

private:
  Settled& out_;
};

// A build without the release signer's key trusts a development key of its own, and says so.
const std::string kAppInfo = std::string(R"({"version":"0.9.0","dev_release_key":)") +
                             (updater::dev_release_key() ? "true" : "false") + R"(,"notification_area":false})";

class Dispatch : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tw-dispatch-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    app_.state_->store = *crypto::open_secure_store(dir_ / "secure");
    app_.services_.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return (dir_ / "home").string();
      return std::nullopt;
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Sends one call as the page would; answers what the page's promise settled with.
  Settled call(std::string name, std::string args_json) {
    Settled out;
    auto args = json::parse(args_json);
    EXPECT_TRUE(args) << args_json;
    Invocation inv{std::move(name), *args, &app_.window, std::make_shared<RecordingResponder>(out)};
    const std::string n = inv.name;
    if (!invoke_handler(app_, runtime_.handle().executor, std::move(inv))) out.error = not_found_text(n);
    app_.run_posted_until([&] { return out.value || out.error; });
    return out;
  }

  std::filesystem::path dir_;
  FakeApp app_;
  engine::Runtime runtime_{2, 1};
};

// Seventeen tasks, and config_set_password, whose password hashing must not hold the window.
TEST(CommandTable, FortyNineNamesEighteenAsynchronous) {
  std::set<std::string_view> names;
  int async = 0;
  for (const auto& c : command_table()) {
    names.insert(c.name);
    async += c.mode == Mode::async;
    EXPECT_EQ(c.mode == Mode::sync, static_cast<bool>(c.run)) << c.name;
    EXPECT_EQ(c.mode == Mode::async, static_cast<bool>(c.prepare)) << c.name;
  }
  EXPECT_EQ(names.size(), 49u);
  EXPECT_EQ(async, 18);
  const auto text = command_table_json();
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->as_array()->size(), 49u);
  // Argument keys in reading order, as the page must send them.
  EXPECT_NE(text.find(R"({"name":"engine_respond_incoming","mode":"sync","args":["request","accept","permissions",)"
                      R"("remember"],"types":["text","bool","PermsIn","bool"]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"name":"surface_set","mode":"sync","args":["id","rect"],"types":["text","RectIn?"]})"),
            std::string::npos);
}

TEST_F(Dispatch, RejectionTexts) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"transfer_pause", R"({"id":"5"})",
       "invalid args `id` for command `transfer_pause`: invalid type: string \"5\", expected u64"},
      {"transfer_pause", R"({})",
       "invalid args `id` for command `transfer_pause`: command transfer_pause missing required key id"},
      {"transfer_pause", R"([5])",
       "invalid args `id` for command `transfer_pause`: command transfer_pause missing required key id"},
      {"transfer_pause", R"({"id":-1})",
       "invalid args `id` for command `transfer_pause`: invalid value: integer `-1`, expected u64"},
      {"engine_select_monitor", R"({"id":"s","monitor":-1})",
       "invalid args `monitor` for command `engine_select_monitor`: invalid value: integer `-1`, expected u32"},
      {"engine_select_monitor", R"({"id":"s","monitor":4294967296})",
       "invalid args `monitor` for command `engine_select_monitor`: invalid value: integer `4294967296`, expected u32"},
      {"engine_select_monitor", R"({"monitor":1.5})",
       "invalid args `id` for command `engine_select_monitor`: command engine_select_monitor missing required key id"},
      {"surface_set", R"({"rect":null})",
       "invalid args `id` for command `surface_set`: command surface_set missing required key id"},
      {"surface_set", R"({"id":"s","rect":{"x":1}})",
       "invalid args `rect` for command `surface_set`: missing field `y`"},
      // Read in table order: the first bad argument is the one named.
      {"engine_respond_incoming", R"({"accept":"yes"})",
       "invalid args `request` for command `engine_respond_incoming`: command engine_respond_incoming missing required "
       "key request"},
      {"engine_respond_incoming", R"({"request":"r","accept":true,"permissions":[true],"remember":false})",
       "invalid args `permissions` for command `engine_respond_incoming`: invalid length 1, expected struct PermsIn "
       "with 6 elements"},
      {"secure_set", R"({"key":"refresh-token","value":7})",
       "invalid args `value` for command `secure_set`: invalid type: integer `7`, expected a string"},
      {"update_install", R"({"offer":{"version":"1.0.0"}})",
       "invalid args `offer` for command `update_install`: missing field `url`"},
      {"App_Info", "{}", "Command App_Info not found"},
      {"app_info ", "{}", "Command app_info  not found"},
  };
  for (const auto& c : cases) {
    auto got = call(c.name, c.args);
    EXPECT_FALSE(got.value) << c.name << " " << c.args;
    EXPECT_EQ(got.error.value_or(""), c.error) << c.name << " " << c.args;
  }
}

TEST_F(Dispatch, AnswersInJson) {
  EXPECT_EQ(call("app_info", R"({"extra":[1,2]})").value, kAppInfo);
  EXPECT_EQ(call("secure_get", R"({"key":"refresh-token"})").value, "null");
  EXPECT_EQ(call("secure_set", R"({"key":"refresh-token","value":"tok\"en"})").value, "null");
  EXPECT_EQ(call("secure_get", R"({"key":"refresh-token"})").value, R"("tok\"en")");
  EXPECT_EQ(call("secure_remove", R"({"key":"refresh-token"})").value, "null");
  EXPECT_EQ(call("secure_get", R"({"key":"refresh-token"})").value, "null");
  EXPECT_EQ(call("update_last_result", "null").value, "null");

  EXPECT_EQ(call("window_toggle_maximize", "{}").value, "null");
  EXPECT_TRUE(app_.window.maximized);
  EXPECT_EQ(call("window_toggle_maximize", "{}").value, "null");
  EXPECT_FALSE(app_.window.maximized);
  // Without a notification area the window could not come back: closing ends the program.
  EXPECT_EQ(call("window_close", "{}").value, "null");
  EXPECT_EQ(app_.exit_code, 0);
}

// Every spelling of a key that could reach one of the engine's entries (":" and "_" swapped in
// every combination) is either refused or names an entry of the page's own: the engine's value is
// never read, replaced or removed.
TEST_F(Dispatch, SecureStorageNeverReachesTheEnginesEntries) {
  const std::map<std::string, std::string> engine_entries{{"recording-key", "the recording key"},
                                                          {"permanent-password-record", "the password record"},
                                                          {"device-seed:u_1", "the seed of u_1"}};
  auto spellings = [](const std::string& key) {
    std::vector<std::string> out{""};
    for (char c : key) {
      std::vector<std::string> next;
      for (const auto& prefix : out) {
        if (c == ':' || c == '_') {
          next.push_back(prefix + ':');
          next.push_back(prefix + '_');
        } else {
          next.push_back(prefix + c);
        }
      }
      out = std::move(next);
    }
    return out;
  };
  for (const auto& [key, value] : engine_entries) ASSERT_TRUE(app_.state_->store->put(key, common::as_bytes(value)));
  for (const auto& [key, value] : engine_entries) {
    for (const auto& spelling : spellings(key)) {
      const std::string k = R"({"key":")" + spelling + "\"";
      const Settled got = call("secure_get", k + "}");
      if (spelling == key) {
        EXPECT_EQ(got.error, "that key is reserved for the application") << spelling;
      }
      for (const auto& [other, secret] : engine_entries) EXPECT_NE(got.value, json::to_text(secret)) << spelling;
      (void)call("secure_set", k + R"(,"value":"the page's"})");
      (void)call("secure_remove", k + "}");
      (void)call("secure_set", k + R"(,"value":"the page's"})");
    }
  }
  for (const auto& [key, value] : engine_entries) {
    auto kept = app_.state_->store->get(key);
    ASSERT_TRUE(kept && *kept) << key;
    EXPECT_EQ(std::string((*kept)->begin(), (*kept)->end()), value) << key;
  }
  // The page's own keys with ":" and "_" work, each its own entry.
  EXPECT_EQ(call("secure_set", R"({"key":"page:a","value":"1"})").value, "null");
  EXPECT_EQ(call("secure_set", R"({"key":"page_a","value":"2"})").value, "null");
  EXPECT_EQ(call("secure_get", R"({"key":"page:a"})").value, R"("1")");
  EXPECT_EQ(call("secure_get", R"({"key":"page_a"})").value, R"("2")");
  // The store's own key rule still applies to the page's keys.
  EXPECT_EQ(call("secure_get", R"({"key":"../x"})").error, "invalid secure-store key");
}

TEST_F(Dispatch, AsynchronousCommandsAnswerThroughTheMainThread) {
  // Bad arguments are refused before any task starts.
  EXPECT_EQ(call("engine_chat_send", R"({"id":"s"})").error,
            "invalid args `text` for command `engine_chat_send`: command engine_chat_send missing required key text");
  EXPECT_EQ(app_.pending(), 0u);
  // A body not built yet answers so, from the runtime, through one post to the main thread.
  EXPECT_EQ(call("engine_chat_send", R"({"id":"s","text":"hi"})").error, "not available yet");
  EXPECT_EQ(call("files_roots", R"({"id":"s"})").error, "not available yet") << "no engine runs in this test";
}

// Browsing this PC: the listing and the roots as the page receives them, and a listing's refusal
// as its text alone.
TEST_F(Dispatch, LocalBrowsing) {
  std::filesystem::create_directories(dir_ / "list/sub");
  std::ofstream(dir_ / "list/b.txt") << "12345";
  std::ofstream(dir_ / "list/a.twpart") << "partial";
  const std::string path = (dir_ / "list").string();
  auto list = [&](const std::string& p) { return call("local_list", R"({"path":)" + json::to_text(p) + "}"); };

  auto listed = list(path);
  ASSERT_TRUE(listed.value) << listed.error.value_or("");
  auto listing = json::parse(*listed.value);
  ASSERT_TRUE(listing && listing->find("entries") && listing->find("entries")->as_array());
  EXPECT_EQ(*listing->find("path")->as_string(), path);
  EXPECT_EQ(*listing->find("parent")->as_string(), dir_.string());
  EXPECT_EQ(*listing->find("truncated")->as_bool(), false);
  const auto& entries = *listing->find("entries")->as_array();
  ASSERT_EQ(entries.size(), 2u) << *listed.value;
  EXPECT_EQ(*entries[0].find("name")->as_string(), "sub");
  EXPECT_EQ(*entries[0].find("kind")->as_string(), "dir");
  EXPECT_EQ(*entries[1].find("name")->as_string(), "b.txt");
  EXPECT_EQ(*entries[1].find("size")->as_u64(), 5u);

  EXPECT_EQ(list("/nowhere/at/all").error, "that folder does not exist");
  EXPECT_EQ(list(path + "/b.txt").error, "that is not a folder");
  // The page's text reaches the system whole or not at all: never its part before a NUL.
  EXPECT_EQ(call("local_list", R"({"path":")" + path + R"(\u0000/etc"})").error.value_or("listed"),
            "io: the path holds a NUL character");

  auto roots = call("local_roots", "{}");
  ASSERT_TRUE(roots.value) << roots.error.value_or("");
  EXPECT_TRUE(roots.value->starts_with(R"([{"name":"/","path":"/","kind":"drive","size":0,"modified":0})"))
      << *roots.value;
}

TEST_F(Dispatch, AnswersWaitForTheRegisteredState) {
  app_.state_.reset();
  EXPECT_EQ(call("app_info", "{}").error, "state not registered for command app_info");
}

// The surface moves after the answer: the placement is queued behind the call on the main
// thread. Without a main window there is nothing to lay it over.
TEST_F(Dispatch, SurfaceSetPlacesTheSurfaceOnTheMainThreadAfterAnswering) {
  SurfaceHost host;
  host.post_to_main = [this](std::function<void()> f) { app_.post_to_main(std::move(f)); };
  app_.state_->surface = SurfaceState::create(runtime_.handle().executor, host);
  const auto placed = call("surface_set", R"({"id":"s1","rect":{"x":1,"y":2,"w":30,"h":40,"dpr":1,"fit":true}})");
  EXPECT_EQ(placed.value, "null");
  EXPECT_EQ(app_.state_->surface->shown_session(), std::nullopt);
  ASSERT_EQ(app_.pending(), 1u);
  app_.run_pending();
  EXPECT_EQ(app_.state_->surface->shown_session(), "s1");

  EXPECT_EQ(call("surface_set", R"({"id":"s1","rect":null})").value, "null");
  app_.run_pending();
  EXPECT_EQ(app_.state_->surface->shown_session(), std::nullopt);

  app_.has_main_window = false;
  EXPECT_EQ(call("surface_set", R"({"id":"s1"})").error, "no main window");
  EXPECT_EQ(app_.pending(), 0u);
}

}  // namespace
}  // namespace tw::shell
