/*
 * Checks the rules for a settings update, the loading and saving of the settings file, the
 * password length rule and the timestamp format. Most expected settings are the fresh ones with a
 * few fields altered, and they are compared whole, so a field that changes without being named
 * fails the test too. The file tests each work in their own temporary folder and compare the raw
 * text on disk as well as the returned result.
 */
#include "tw/engine/config_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tw/common/json.hpp"
#include "tw/common/testing/temp_dir.hpp"

namespace tw::engine {
namespace {

namespace fs = std::filesystem;
using common::testing::read_file;
using common::testing::TempDir;
using common::testing::write_file;

EngineConfig fresh() { return fresh_engine_config("PC-1", "0.9.0"); }

// Applies `f` to its own copy of the fresh settings, so no case can affect another. `f` takes the
// settings by reference and may replace them entirely, as the load test does.
template <class F>
EngineConfig changed(F f) {
  EngineConfig c = fresh();
  f(c);
  return c;
}

// `n` counts repetitions, not bytes: a two-byte character repeated 11 times gives 22 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// These texts are compared word for word with what validate_config returns, so a new wording there
// has to be made here too.
const char kNameRule[] = "the device name must be 1 to 60 characters without control characters";
const char kFpsRule[] = "the maximum frame rate is 30 or 60";
const char kQuotaRule[] = "the recording limit must be between 100 MB and 1 TB, or 0 for no limit";

// Each patch (as the front end sends it) applied to the fresh settings, or the rule it breaks.
TEST(ValidateConfig, RulesAndCorrections) {
  const std::string e60 = repeat("\xC3\xA9", 60);  // 60 characters, 120 bytes
  const struct {
    const char* name;
    json::Value patch;
    // The alternative held is the expected outcome: settings mean that the patch is accepted and
    // gives exactly these, a string means that it is refused with this text.
    std::variant<EngineConfig, std::string> want;
  } cases[] = {
      {"name trimmed of Unicode white space", json::Value::object({{"device_name", "\xE3\x80\x80 Office PC \t\n"}}),
       changed([](auto& c) { c.device_name = "Office PC"; })},
      {"60 characters", json::Value::object({{"device_name", repeat("x", 60)}}),
       changed([](auto& c) { c.device_name = repeat("x", 60); })},
      {"60 non-ASCII characters", json::Value::object({{"device_name", e60}}),
       changed([&](auto& c) { c.device_name = e60; })},
      {"61 characters", json::Value::object({{"device_name", repeat("x", 61)}}), kNameRule},
      {"empty", json::Value::object({{"device_name", ""}}), kNameRule},
      {"only spaces", json::Value::object({{"device_name", "   "}}), kNameRule},
      {"a tab inside", json::Value::object({{"device_name", "a\tb"}}), kNameRule},
      {"U+0085 inside",
       json::Value::object({{"device_name",
                             "a\xC2\x85"
                             "b"}}),
       kNameRule},
      {"U+007F inside",
       json::Value::object({{"device_name",
                             "a\x7F"
                             "b"}}),
       kNameRule},
      {"U+009F inside",
       json::Value::object({{"device_name",
                             "a\xC2\x9F"
                             "b"}}),
       kNameRule},
      {"U+00A0 inside is no control character",
       json::Value::object({{"device_name",
                             "a\xC2\xA0"
                             "b"}}),
       changed([](auto& c) {
         // The literal is split because a hex escape takes every hex digit that follows: written
         // in one piece, the 'b' would become part of the escape.
         c.device_name =
             "a\xC2\xA0"
             "b";
       })},
      {"frame rate 30", json::Value::object({{"max_fps", 30}}), changed([](auto& c) { c.max_fps = 30; })},
      {"frame rate 45", json::Value::object({{"max_fps", 45}}), kFpsRule},
      {"frame rate 0", json::Value::object({{"max_fps", 0}}), kFpsRule},
      {"no recording limit", json::Value::object({{"recording_quota_mb", 0}}),
       changed([](auto& c) { c.recording_quota_mb = 0; })},
      {"smallest limit", json::Value::object({{"recording_quota_mb", 100}}),
       changed([](auto& c) { c.recording_quota_mb = 100; })},
      {"largest limit", json::Value::object({{"recording_quota_mb", 1048576}}),
       changed([](auto& c) { c.recording_quota_mb = 1048576; })},
      {"limit 99", json::Value::object({{"recording_quota_mb", 99}}), kQuotaRule},
      {"limit 1048577", json::Value::object({{"recording_quota_mb", 1048577}}), kQuotaRule},
      {"deny turns unattended off in the same update",
       json::Value::object({{"access_mode", "deny"}, {"unattended", true}}),
       changed([](auto& c) { c.access_mode = AccessMode::deny; })},
      {"unattended with password mode", json::Value::object({{"access_mode", "password"}, {"unattended", true}}),
       changed([](auto& c) {
         // The counterpart of the deny case above: with a password mode the same "unattended"
         // value is kept.
         c.access_mode = AccessMode::password;
         c.unattended = true;
       })},
      {"screen is always granted",
       json::Value::object({{"default_permissions", json::Value::object({{"screen", false},
                                                                         {"input", false},
                                                                         {"clipboard", false},
                                                                         {"files", true},
                                                                         {"audio", false},
                                                                         {"restart", true}})}}),
       changed([](auto& c) { c.default_permissions = {true, false, false, true, false, true}; })},
      {"the name is checked before the frame rate",
       json::Value::object({{"max_fps", 45}, {"device_name", ""}, {"recording_quota_mb", 1}}), kNameRule},
      {"the frame rate before the limit", json::Value::object({{"recording_quota_mb", 1}, {"max_fps", 45}}), kFpsRule},
      {"every other field is copied",
       json::Value::object({{"require_confirm", false},
                            {"address_book_only", true},
                            {"start_with_windows", true},
                            {"start_minimized", true},
                            {"close_to_tray", false},
                            {"quality", "speed"},
                            {"fit_to_window", false},
                            {"allow_direct", false},
                            {"privacy_mode", true},
                            {"lock_on_end", true},
                            {"allow_recording", true}}),
       changed([](auto& c) {
         c.require_confirm = false;
         c.address_book_only = true;
         c.start_with_windows = true;
         c.start_minimized = true;
         c.close_to_tray = false;
         c.quality = QualityPreset::speed;
         c.fit_to_window = false;
         c.allow_direct = false;
         c.privacy_mode = true;
         c.lock_on_end = true;
         c.allow_recording = true;
       })},
      {"an empty patch changes nothing", json::Value::object(), fresh()},
  };
  // Where a patch breaks several rules, the expected text names the first in the order name, frame
  // rate, recording limit, whatever the order of the JSON members.
  for (const auto& c : cases) {
    // Patches that will be refused must still deserialize, which shows that the refusal comes from
    // the rules and not from reading the JSON.
    auto patch = deserialize_config_patch(c.patch);
    ASSERT_TRUE(patch) << c.name << ": " << patch.error().text();
    // validate_config changes its argument in place, so each case needs new settings.
    EngineConfig config = fresh();
    auto r = validate_config(config, *patch);
    if (const auto* want = std::get_if<EngineConfig>(&c.want)) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(config, *want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), std::get<std::string>(c.want)) << c.name;
    }
  }
}

// The patch names only "unattended"; the deny mode is already in the settings. The correction
// therefore has to look at the mode in force after the update, not only at a mode the patch
// brings.
TEST(ValidateConfig, UnattendedStaysOffWhileTheModeIsDeny) {
  EngineConfig config = changed([](auto& c) { c.access_mode = AccessMode::deny; });
  auto patch = deserialize_config_patch(json::Value::object({{"unattended", true}}));
  ASSERT_TRUE(patch);
  // The contradiction is corrected silently: the update succeeds and the flag stays off.
  ASSERT_TRUE(validate_config(config, *patch));
  EXPECT_FALSE(config.unattended);
}

TEST(LoadConfig, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  auto config = load_config(dir / "config.json", "my-host", "1.2.3");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(*config, fresh_engine_config("my-host", "1.2.3"));
  // An empty folder rules out both a settings file written with the defaults and a leftover
  // temporary file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LoadConfig, CorrectsInMemoryOnly) {
  TempDir dir;
  // Mixes values that loading corrects with values it keeps. A frame rate of 45 becomes 60, the
  // screen permission is switched on and the version becomes the caller's. The 80-character name
  // and the limit of 7 MB would be refused in an update but are loaded as they stand.
  EngineConfig stored = changed([](auto& c) {
    c.device_name = repeat("n", 80);  // outside the update rule: kept
    c.max_fps = 45;
    c.default_permissions.screen = false;
    c.recording_quota_mb = 7;  // kept too
    c.version = "0.1.0";
    c.password_changed_at = "2024-01-02T03:04:05Z";
  });
  const std::string text = serialize_engine_config_file(stored);
  write_file(dir / "config.json", text);
  // The host name passed here must not show up in the result, because the file has a name of its
  // own.
  auto config = load_config(dir / "config.json", "ignored", "0.9.0");
  ASSERT_TRUE(config) << config.error().text();
  // Starts from the stored settings instead of the fresh ones, so every field not listed below,
  // the password date included, must come back as it was written.
  EXPECT_EQ(*config, changed([&](auto& c) {
    c = stored;
    c.max_fps = 60;
    c.default_permissions.screen = true;
    c.version = "0.9.0";
  }));
  // Byte for byte the same text: the corrections above never reach the disk.
  EXPECT_EQ(read_file(dir / "config.json"), text);
}

// Content that cannot be read is reported and not replaced by defaults, so the user's file is
// still there to be repaired.
TEST(LoadConfig, CorruptOrUnreadableFileFailsAndIsLeftAlone) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  // Columns count the characters read so far: the unclosed object is 20 characters long and fails
  // at column 20, the empty file at column 0.
  const struct {
    const char* content;
    std::string want;
  } cases[] = {
      {"{}", path.string() + " is corrupt: missing field `device_name` at line 1 column 2"},
      {R"({"device_name": "PC")", path.string() + " is corrupt: EOF while parsing an object at line 1 column 20"},
      {"xyz", path.string() + " is corrupt: expected value at line 1 column 1"},
      {"", path.string() + " is corrupt: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto config = load_config(path, "PC", "0.9.0");
    ASSERT_FALSE(config) << c.content;
    EXPECT_EQ(config.error().text(), c.want);
    EXPECT_EQ(read_file(path), c.content);
  }
  fs::remove(path);
  fs::create_directory(path);  // reading a folder fails with the system's text
  auto config = load_config(path, "PC", "0.9.0");
  ASSERT_FALSE(config);
  // Unlike the parse failures, this text carries neither the path nor "is corrupt". 21 is EISDIR
  // on Linux.
  EXPECT_EQ(config.error().text(), "Is a directory (os error 21)");
}

TEST(SaveConfig, WritesThroughATemporaryFileAndCreatesFolders) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so saving has to create both levels.
  const fs::path path = dir / "a" / "b" / "config.json";
  const EngineConfig config = changed([](auto& c) { c.device_name = "saved"; });
  ASSERT_TRUE(save_config(path, config));
  EXPECT_EQ(read_file(path), serialize_engine_config_file(config));
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "config.json.tmp"));
  // Loading replaces the version by the one passed in, so the saved version is passed to let the
  // whole comparison below hold.
  auto loaded = load_config(path, "other", config.version);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, config);

  // A second save replaces the file whole.
  ASSERT_TRUE(save_config(path, fresh()));
  EXPECT_EQ(read_file(path), serialize_engine_config_file(fresh()));
}

TEST(SaveConfig, FailedRenameKeepsTheOldFileAndTheTemporaryOne) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  // Writing "keep" makes config.json itself a folder, and a file cannot be renamed over a folder.
  write_file(path / "keep", "x");  // a non-empty folder where the file should be
  auto saved = save_config(path, fresh());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "Is a directory (os error 21)");
  // The failure comes at the rename, after the new settings were written in full, so the temporary
  // file holds all of them.
  EXPECT_EQ(read_file(dir / "config.json.tmp"), serialize_engine_config_file(fresh()));
  EXPECT_EQ(read_file(path / "keep"), "x");

  // Here a plain file stands where a parent folder is needed, so saving fails with ENOTDIR, 20 on
  // Linux.
  write_file(dir / "file", "");
  auto blocked = save_config(dir / "file" / "config.json", fresh());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "Not a directory (os error 20)");
}

TEST(PermanentPassword, AtLeastTwelveCharactersNotBytes) {
  // The pair of two-byte cases tells characters from bytes: 11 of them fill 22 bytes and are still
  // refused. The case with spaces has only 10 letters and passes because the two spaces count.
  const struct {
    std::string password;
    bool ok;
  } cases[] = {
      {repeat("a", 11), false},
      {repeat("a", 12), true},
      {repeat("\xC3\xA9", 11), false},  // 22 bytes
      {repeat("\xC3\xA9", 12), true},
      {" " + repeat("a", 10) + " ", true},  // used as given, not trimmed
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_permanent_password(c.password);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.password;
    if (!r) {
      // Every refused password gets this same text, the empty one included.
      EXPECT_EQ(r.error().text(), "the permanent password needs at least 12 characters");
    }
  }
}

TEST(UtcTimestamp, SecondsTruncatedInUtc) {
  using namespace std::chrono;
  // Fractions are dropped towards the past: 999 ms after a second still shows that second, and
  // half a second before 1970 shows 23:59:59 of the day before, where cutting towards zero would
  // show midnight. The third case is a leap day in a year divisible by 400.
  const struct {
    system_clock::time_point time;
    const char* want;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{seconds{1'700'000'000} + milliseconds{999}}, "2023-11-14T22:13:20Z"},
      {system_clock::time_point{seconds{951'782'400}}, "2000-02-29T00:00:00Z"},
      {system_clock::time_point{-milliseconds{500}}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.time), c.want);
}

}  // namespace
}  // namespace tw::engine
