// The settings commands with a real engine on a temporary data folder: start with the system as
// the autostart entry, and a patch that is refused changes nothing, the entry included.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "shell/command_table.hpp"
#include "shell/dispatcher.hpp"
#include "shell/sync_commands.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/engine.hpp"
#include "tw/engine/runtime.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "tw/shell/testing/fake_app.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing autostart entry fails a
// content check instead of stopping the test.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The engine and the secure store are real, the platform is a fake. Data and autostart entry lie
// in separate subfolders of one temporary folder, which is removed before and after each test.
class SettingsCommands : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-settings-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto store = crypto::open_secure_store(dir_ / "data" / "secure");
    ASSERT_TRUE(store);
    engine::EngineOptions o;
    o.data_dir = dir_ / "data";
    o.version = "0.9.0";
    o.secure_store = *store;
    o.platform = std::make_shared<platform::testing::FakePlatform>();
    auto e = engine::Engine::start(std::move(o), runtime_.handle());
    ASSERT_TRUE(e) << e.error().text();
    app_.state_->engine = *e;
    app_.state_->store = *store;
    // Points the entry into the test's folder, so the real autostart folder of the user running
    // the tests is not touched.
    app_.services_.autostart = Autostart(entry(), "/opt/tarnwick/bin/tarnwick");
  }
  void TearDown() override {
    // The engine's tasks hold it until it shuts down.
    if (auto engine = std::move(app_.state_->engine)) {
      auto done = boost::asio::co_spawn(runtime_.handle().executor, engine->shutdown(), boost::asio::use_future);
      EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the engine did not stop";
    }
    fs::remove_all(dir_);
  }
  fs::path entry() const { return dir_ / "config" / "autostart" / "tarnwick.desktop"; }

  // A synchronous command's answer: the JSON text, or "error: " and the text.
  std::string call(std::string_view name, const std::string& args) {
    // Looks the command up in the table and runs it directly, without the dispatcher, so the
    // answer is there when `run` returns and no posted work has to be driven. The arguments must
    // be valid JSON, because the parse result is used at once.
    const Command* c = find_command(name);
    EXPECT_NE(c, nullptr);
    Call call{app_, &app_.window, *app_.state_, c->name};
    auto a = c->run(call, *json::parse(args));
    return a ? *a : "error: " + a.error().text();
  }
  // Takes the settings object that config_get or config_set answers; the text must parse and hold
  // the key. `as_bool` gives a pointer that is null for another type, so the first half guards the
  // dereference in the second.
  bool start_with_windows(const std::string& config_json) {
    return json::parse(config_json)->find("start_with_windows")->as_bool() != nullptr &&
           *json::parse(config_json)->find("start_with_windows")->as_bool();
  }

  fs::path dir_;
  engine::Runtime runtime_{2, 1};
  testing::FakeApp app_;
};

TEST_F(SettingsCommands, StartWithTheSystemIsTheAutostartEntry) {
  EXPECT_FALSE(start_with_windows(call("config_get", "{}")));
  // Only start_minimized while not registered: the entry stays absent.
  EXPECT_FALSE(start_with_windows(call("config_set", R"({"patch":{"start_minimized":true}})")));
  EXPECT_FALSE(fs::exists(entry()));

  // Registering uses the start_minimized value saved by the earlier patch, which is why the new
  // entry already has --minimized.
  EXPECT_TRUE(start_with_windows(call("config_set", R"({"patch":{"start_with_windows":true}})")));
  EXPECT_NE(read(entry()).find("Exec=\"/opt/tarnwick/bin/tarnwick\" --minimized\n"), std::string::npos);
  // A patch that holds only start_minimized rewrites an entry that exists. The expected line ends
  // directly after the closing quote, so a leftover --minimized would fail the search.
  EXPECT_TRUE(start_with_windows(call("config_set", R"({"patch":{"start_minimized":false}})")));
  EXPECT_NE(read(entry()).find("Exec=\"/opt/tarnwick/bin/tarnwick\"\n"), std::string::npos);

  // Removed by hand: the settings say so, whatever config.json holds.
  fs::remove(entry());
  EXPECT_FALSE(start_with_windows(call("config_get", "{}")));
}

TEST_F(SettingsCommands, ARefusedPatchLeavesTheEntryAlone) {
  // One good and one bad member in the same patch: the entry lies outside config.json, so it may
  // be written only after the whole patch has been accepted. Otherwise the refused frame rate of
  // 45 would still leave the program registered.
  EXPECT_EQ(call("config_set", R"({"patch":{"start_with_windows":true,"max_fps":45}})"),
            "error: the maximum frame rate is 30 or 60");
  EXPECT_FALSE(fs::exists(entry()));
  // A flag that is text instead of a boolean is refused, not read as true.
  const std::string text_flag = call("config_set", R"({"patch":{"start_with_windows":"yes"}})");
  EXPECT_TRUE(text_flag.starts_with("error: ")) << text_flag;
  EXPECT_FALSE(fs::exists(entry()));
  // The patch must be an object; an empty array is an error, not an empty patch.
  EXPECT_TRUE(call("config_set", R"({"patch":[]})").starts_with("error: "));
}

}  // namespace
}  // namespace tw::shell
