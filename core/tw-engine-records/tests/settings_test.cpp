/*
 * Checks how the engine settings are read, written and patched as JSON. A fresh configuration
 * exists here as an indented file, as a list of members and as a value from fresh(), and cases are
 * built by changing copies of these. Full configurations are read from text, with positions in the
 * errors; patches are read from parsed values, without them. A configuration skips unknown keys
 * and fills in some absent ones, while a patch refuses unknown keys and leaves a field unset when
 * its member is absent or null. Written text is compared character by character.
 */
#include "tw/engine/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "test_text.hpp"
#include "tw/common/json.hpp"

namespace tw::engine {
namespace {

using namespace testing;

// This is the exact text the writer must give for a fresh configuration: two spaces per level, one
// space after a colon, keys in record order and no line feed at the end. It is also used as reader
// input. Changing a single space would break the writing test, although the reading case would
// still pass.
const char kFreshFile[] = R"({
  "device_name": "PC-1",
  "access_mode": "ask",
  "unattended": false,
  "password_set": false,
  "password_changed_at": null,
  "require_confirm": true,
  "address_book_only": false,
  "default_permissions": {
    "screen": true,
    "input": true,
    "clipboard": true,
    "files": false,
    "audio": false,
    "restart": false
  },
  "start_with_windows": false,
  "start_minimized": false,
  "close_to_tray": true,
  "quality": "balanced",
  "max_fps": 60,
  "fit_to_window": true,
  "allow_direct": true,
  "privacy_mode": false,
  "lock_on_end": false,
  "allow_recording": false,
  "recording_quota_mb": 2048,
  "version": "0.9.0"
})";

// Holds the same content as kFreshFile, and its order is part of the data: it gives the positions
// of the array form and the key order that the compact writer is compared with. Counted from zero,
// password_changed_at is at 4, lock_on_end at 16 and version at 19, which the length errors of the
// array test depend on.
const std::vector<Member> kFresh = {
    {"device_name", R"("PC-1")"},
    {"access_mode", R"("ask")"},
    {"unattended", "false"},
    {"password_set", "false"},
    {"password_changed_at", "null"},
    {"require_confirm", "true"},
    {"address_book_only", "false"},
    {"default_permissions",
     R"({"screen":true,"input":true,"clipboard":true,"files":false,"audio":false,"restart":false})"},
    {"start_with_windows", "false"},
    {"start_minimized", "false"},
    {"close_to_tray", "true"},
    {"quality", R"("balanced")"},
    {"max_fps", "60"},
    {"fit_to_window", "true"},
    {"allow_direct", "true"},
    {"privacy_mode", "false"},
    {"lock_on_end", "false"},
    {"allow_recording", "false"},
    {"recording_quota_mb", "2048"},
    {"version", R"("0.9.0")"},
};

// The two arguments must equal the first and last members of kFresh. The remaining values come
// from fresh_engine_config, so the comparisons with kFresh and kFreshFile also pin its defaults.
EngineConfig fresh() { return fresh_engine_config("PC-1", "0.9.0"); }

// Applies f to a fresh configuration, so a case names just the fields that should differ. A field
// that changes by accident then makes the comparison fail.
template <class F>
EngineConfig changed(F f) {
  EngineConfig c = fresh();
  f(c);
  return c;
}

using ConfigExpect = std::variant<EngineConfig, std::string>;

// text goes to the reader unparsed, and a string in expect is a complete error text including its
// position.
struct ConfigCase {
  std::string name;
  std::string text;
  ConfigExpect expect;
};

void check(const ConfigCase& c) { expect_result(deserialize_engine_config(c.text), c.expect, c.name); }

// The failing inputs are built first and named, because their columns are measured in the finished
// text. That keeps the expected positions right when a sample value in kFresh changes its length.
TEST(EngineConfigRead, ObjectForm) {
  const std::string no_max_fps = object_of(kFresh, {"max_fps"});
  // The first and the last member are both missing, and the error must name device_name, the
  // earlier one.
  const std::string no_name_version = object_of(kFresh, {"device_name", "version"});
  // The first quality holds a valid word that differs from the second. Neither value wins: the
  // second key is itself the error.
  const std::string quality_twice = R"({"quality":"speed",)" + object_of(kFresh).substr(1);
  // lock_on_end may be absent, but null is not taken for absence and fails as a wrong type. The
  // quota behaves the same way, while password_changed_at does accept null.
  const std::string lock_null = object_of(kFresh, {}, {{"lock_on_end", "null"}});
  const std::string quota_null = object_of(kFresh, {}, {{"recording_quota_mb", "null"}});
  const std::string name_number = object_of(kFresh, {}, {{"device_name", "5"}});
  // Words match by exact case, so Ask is an unknown variant although ask is accepted.
  const std::string not_a_word = object_of(kFresh, {}, {{"access_mode", R"("Ask")"}});
  const std::string speed_upper = object_of(kFresh, {}, {{"quality", R"("Speed")"}});
  // From text, a number in place of a word gives the bare message "expected value", placed at the
  // 5. The patch reader describes the same mistake as an invalid type, so the two expectations
  // can't be shared.
  const std::string word_number = object_of(kFresh, {}, {{"quality", "5"}});
  // A word may also be written as an object with one member, such as {"speed":null}. A second
  // member is refused, and the error lies one column before the comma that introduces it.
  const std::string word_two_members = object_of(kFresh, {}, {{"quality", R"({"speed":null,"balanced":null})"}});
  // Four permissions are missing, and clipboard is named because it comes first. The column is
  // that of the inner closing brace, not the end of the configuration.
  const std::string perms_short = object_of(kFresh, {}, {{"default_permissions", R"({"screen":true,"input":true})"}});
  const std::string perms_files_null =
      object_of(kFresh, {},
                {{"default_permissions",
                  R"({"screen":true,"input":true,"clipboard":true,"files":null,"audio":false,"restart":false})"}});
  // Permissions follow the rule of the outer record: a repeated key fails even when both values
  // agree.
  const std::string perms_twice = object_of(
      kFresh, {},
      {{"default_permissions",
        R"({"screen":true,"screen":true,"input":true,"clipboard":true,"files":false,"audio":false,"restart":false})"}});
  const std::string perms_array_5 = object_of(kFresh, {}, {{"default_permissions", "[true,true,true,true,true]"}});
  // The seventh value is false after six true ones, so that searching for false] finds it. It is
  // refused at its first letter, while the array of five fails at its closing bracket.
  const std::string perms_array_7 =
      object_of(kFresh, {}, {{"default_permissions", "[true,true,true,true,true,true,false]"}});
  const std::string perms_string = object_of(kFresh, {}, {{"default_permissions", R"("all")"}});
  const std::string fps_neg = object_of(kFresh, {}, {{"max_fps", "-1"}});
  // 4294967296 is 2 to the power 32, one above the largest u32. The "u32 edges" case shows that
  // 4294967295 is still accepted.
  const std::string fps_big = object_of(kFresh, {}, {{"max_fps", "4294967296"}});
  const std::string fps_frac = object_of(kFresh, {}, {{"max_fps", "60.5"}});
  // A decimal point makes the number floating point even though its value is whole, so 60.0 is
  // refused where 60 is accepted.
  const std::string fps_point = object_of(kFresh, {}, {{"max_fps", "60.0"}});
  // An exponent has the same effect. The message prints the value as 60.0, but the column is
  // measured on the 6e1 that was written.
  const std::string fps_exp = object_of(kFresh, {}, {{"max_fps", "6e1"}});
  const std::string changed_at_number = object_of(kFresh, {}, {{"password_changed_at", "1"}});

  const ConfigCase cases[] = {
      {"fresh file", kFreshFile, fresh()},
      {"compact", object_of(kFresh), fresh()},
      {"white space around", " \t\r\n" + object_of(kFresh) + " \n", fresh()},
      {"defaults when absent",
       object_of(kFresh, {"lock_on_end", "allow_recording", "recording_quota_mb", "password_changed_at"}), fresh()},
      {"defaults are not the stored values",
       object_of(kFresh, {"password_changed_at"},
                 {{"lock_on_end", "true"}, {"allow_recording", "true"}, {"recording_quota_mb", "0"}}),
       changed([](auto& c) {
         // These values differ from the defaults, which shows that a stored value wins. That
         // includes a quota of zero, which must not be mistaken for an absent one.
         c.lock_on_end = true;
         c.allow_recording = true;
         c.recording_quota_mb = 0;
       })},
      {"changed at", object_of(kFresh, {}, {{"password_changed_at", R"("2025-03-07T09:05:02Z")"}}),
       changed([](auto& c) { c.password_changed_at = "2025-03-07T09:05:02Z"; })},
      {"keys in any order", R"({"version":"0.9.0",)" + object_of(kFresh, {"version"}).substr(1), fresh()},
      {"unknown keys skipped whatever they hold",
       object_of(kFresh, {}, {{"extra", R"({"a":[1,{"b":null}],"c":"d"})"}, {"password", "[1.5,-2,true]"}}), fresh()},
      {"words as one-member objects",
       object_of(kFresh, {}, {{"quality", R"({"speed":null})"}, {"access_mode", R"({"deny":null})"}}),
       changed([](auto& c) {
         // In the object form the key is the word and the value is null; it decodes to the same
         // enumerator as the plain string.
         c.quality = QualityPreset::speed;
         c.access_mode = AccessMode::deny;
       })},
      {"permissions with a seventh key",
       object_of(
           kFresh, {},
           {{"default_permissions",
             R"({"restart":true,"audio":true,"files":true,"clipboard":false,"input":false,"screen":false,"x":1})"}}),
       changed([](auto& c) { c.default_permissions = {false, false, false, true, true, true}; })},
      {"permissions as an array",
       object_of(kFresh, {}, {{"default_permissions", "[false,true,false,true,false,true]"}}),
       changed([](auto& c) { c.default_permissions = {false, true, false, true, false, true}; })},
      {"u32 edges", object_of(kFresh, {}, {{"max_fps", "45"}, {"recording_quota_mb", "4294967295"}}),
       changed([](auto& c) {
         c.max_fps = 45;
         // The largest u32 has to arrive unchanged, without wrapping or being refused.
         c.recording_quota_mb = 4294967295u;
       })},
      {"escaped texts", object_of(kFresh, {}, {{"device_name", R"("a\"b\\c\n\u00e9\ud83d\ude00")"}}),
       changed([](auto& c) { c.device_name = "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80"; })},

      {"missing max_fps", no_max_fps, at("missing field `max_fps`", no_max_fps.size())},
      {"first missing in declaration order", no_name_version,
       at("missing field `device_name`", no_name_version.size())},
      {"missing default permissions", object_of(kFresh, {"default_permissions"}),
       at("missing field `default_permissions`", object_of(kFresh, {"default_permissions"}).size())},
      {"repeated key", quality_twice, at("duplicate field `quality`", end_of(quality_twice, R"("quality")", 2))},
      {"null is not absence", lock_null,
       at("invalid type: null, expected a boolean", end_of(lock_null, R"("lock_on_end":null)"))},
      {"null quota", quota_null,
       at("invalid type: null, expected u32", end_of(quota_null, R"("recording_quota_mb":null)"))},
      {"text as number", name_number, at("invalid type: integer `5`, expected a string", end_of(name_number, ":5"))},
      {"changed at as number", changed_at_number,
       at("invalid type: integer `1`, expected a string", end_of(changed_at_number, "\"password_changed_at\":1"))},
      {"unknown access word", not_a_word,
       at("unknown variant `Ask`, expected one of `ask`, `password`, `deny`", end_of(not_a_word, R"("Ask")"))},
      {"words are case sensitive", speed_upper,
       at("unknown variant `Speed`, expected one of `speed`, `balanced`, `quality`",
          end_of(speed_upper, R"("Speed")"))},
      {"word as number", word_number, at("expected value", start_of(word_number, ":5") + 1)},
      {"word object with two members", word_two_members,
       at("expected value", start_of(word_two_members, R"(,"balanced")") - 1)},
      {"permissions missing clipboard", perms_short,
       at("missing field `clipboard`", end_of(perms_short, R"("input":true})"))},
      {"permission null", perms_files_null,
       at("invalid type: null, expected a boolean", end_of(perms_files_null, R"("files":null)"))},
      {"permission twice", perms_twice,
       at("duplicate field `screen`", end_of(perms_twice, R"("screen":true,"screen")"))},
      {"permissions array of five", perms_array_5,
       at("invalid length 5, expected struct Permissions with 6 elements", end_of(perms_array_5, "true]"))},
      {"permissions array of seven", perms_array_7, at("trailing characters", start_of(perms_array_7, "false]"))},
      {"permissions as text", perms_string,
       at("invalid type: string \"all\", expected struct Permissions", end_of(perms_string, R"("all")"))},
      {"negative u32", fps_neg, at("invalid value: integer `-1`, expected u32", end_of(fps_neg, R"("max_fps":-1)"))},
      {"u32 overflow", fps_big, at("invalid value: integer `4294967296`, expected u32", end_of(fps_big, "4294967296"))},
      {"u32 fraction", fps_frac, at("invalid type: floating point `60.5`, expected u32", end_of(fps_frac, "60.5"))},
      {"u32 point zero", fps_point, at("invalid type: floating point `60.0`, expected u32", end_of(fps_point, "60.0"))},
      {"u32 exponent", fps_exp, at("invalid type: floating point `60.0`, expected u32", end_of(fps_exp, "6e1"))},
      {"not a record", R"("config")", at("invalid type: string \"config\", expected struct EngineConfig", 8)},
      {"a number", "7", at("invalid type: integer `7`, expected struct EngineConfig", 1)},
      {"trailing value", object_of(kFresh) + " {}", at("trailing characters", object_of(kFresh).size() + 2)},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) check(c);
}

TEST(EngineConfigRead, ArrayForm) {
  // Four values end just before password_changed_at. An object may leave that member out, but the
  // array form may not, so the read fails with length 4.
  const std::string four = array_of(kFresh, 4);
  // Sixteen values end after privacy_mode. The fields at 16, 17 and 18 take their defaults, so the
  // reader gets as far as version at 19 and reports length 19, not 16. Nineteen values fail at the
  // same field.
  const std::string sixteen = array_of(kFresh, 16);
  const std::string nineteen = array_of(kFresh, 19);
  // Twenty good values are followed by a 1, which is refused at column size - 1, just before the
  // closing bracket.
  const std::string twenty_one = array_of(kFresh, std::string::npos, {"1"});
  // This text holds two nulls, the earlier one being the accepted null of password_changed_at. The
  // column is therefore found through the longer null,"0.9.0", whose end lies 8 characters after
  // the quota's null: one comma and seven for the quoted version.
  const std::string null_quota = array_of(with(kFresh, "recording_quota_mb", "null"));
  const ConfigCase cases[] = {
      {"all twenty", array_of(kFresh), fresh()},
      {"null changed-at", array_of(with(kFresh, "password_changed_at", "null")), fresh()},
      {"words and permissions as arrays",
       array_of(with(with(kFresh, "quality", R"({"quality":null})"), "default_permissions",
                     "[true,false,false,false,false,false]")),
       changed([](auto& c) {
         // Both forms also work inside an array: the word as a one-member object, and the
         // permissions as a nested array of six flags.
         c.quality = QualityPreset::quality;
         c.default_permissions = {true, false, false, false, false, false};
       })},
      {"four values", four, at("invalid length 4, expected struct EngineConfig with 20 elements", four.size())},
      {"ends after privacy mode", sixteen,
       at("invalid length 19, expected struct EngineConfig with 20 elements", sixteen.size())},
      {"ends before version", nineteen,
       at("invalid length 19, expected struct EngineConfig with 20 elements", nineteen.size())},
      {"twenty-one values", twenty_one, at("trailing characters", twenty_one.size() - 1)},
      {"null is not absence", null_quota,
       at("invalid type: null, expected u32", end_of(null_quota, R"(null,"0.9.0")") - 8)},
      {"empty array", "[]", at("invalid length 0, expected struct EngineConfig with 20 elements", 2)},
  };
  for (const auto& c : cases) check(c);
}

// Reading ignores white space between members, so a change of layout would go unnoticed there.
// Comparing the whole text catches it.
TEST(EngineConfigWrite, FreshFileIsGolden) {
  const std::string text = serialize_engine_config_file(fresh());
  EXPECT_EQ(text, kFreshFile);
  // Nineteen members take one line, default_permissions takes eight and the outer braces take two,
  // which makes 29 lines and 28 line feeds between them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28);  // 29 lines, no final line feed
}

// Sets all twenty fields to something other than the fresh value, so a field that the writer skips
// or takes from the defaults shows up in the text.
TEST(EngineConfigWrite, ChangedFileIsGolden) {
  EngineConfig c = fresh();
  c.device_name = "Büro \"7\"\\\t\x01";
  c.access_mode = AccessMode::password;
  c.unattended = true;
  c.password_set = true;
  c.password_changed_at = "2025-03-07T09:05:02Z";
  c.require_confirm = false;
  c.address_book_only = true;
  // Alternating flags make a swap of two neighbouring permissions visible.
  c.default_permissions = {true, false, true, false, true, false};
  c.start_with_windows = true;
  c.start_minimized = true;
  c.close_to_tray = false;
  c.quality = QualityPreset::quality;
  c.max_fps = 30;
  c.fit_to_window = false;
  c.allow_direct = false;
  c.privacy_mode = true;
  c.lock_on_end = true;
  c.allow_recording = true;
  // Zero has to be written like any other quota. Left out, it would come back as the default,
  // 2048.
  c.recording_quota_mb = 0;
  c.version = "1.2.3";
  const char* want = R"({
  "device_name": "Büro \"7\"\\\t\u0001",
  "access_mode": "password",
  "unattended": true,
  "password_set": true,
  "password_changed_at": "2025-03-07T09:05:02Z",
  "require_confirm": false,
  "address_book_only": true,
  "default_permissions": {
    "screen": true,
    "input": false,
    "clipboard": true,
    "files": false,
    "audio": true,
    "restart": false
  },
  "start_with_windows": true,
  "start_minimized": true,
  "close_to_tray": false,
  "quality": "quality",
  "max_fps": 30,
  "fit_to_window": false,
  "allow_direct": false,
  "privacy_mode": true,
  "lock_on_end": true,
  "allow_recording": true,
  "recording_quota_mb": 0,
  "version": "1.2.3"
})";
  EXPECT_EQ(serialize_engine_config_file(c), want);
  // Reads the expected text and not the writer's output, so this half tests the reader even when
  // the comparison above has failed.
  const auto back = deserialize_engine_config(want);
  // The next line takes the value out of the result, so a failed read has to end the test here.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
}

// The compact form has the same keys in the same order as the file but no white space between
// them. password_changed_at is written as null and not dropped.
TEST(EngineConfigWrite, FrontEndFormIsCompact) {
  EXPECT_EQ(serialize_engine_config_ui(fresh()), object_of(kFresh));
  EXPECT_EQ(serialize_permissions_ui({true, true, false, false, true, false}),
            R"({"screen":true,"input":true,"clipboard":false,"files":false,"audio":true,"restart":false})");
  EngineConfig c = fresh();
  // A fresh configuration has null here. Setting a text sends the other kind of value through
  // writing and reading too.
  c.password_changed_at = "2025-03-07T09:05:02Z";
  const auto back = deserialize_engine_config(serialize_engine_config_ui(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// Turning a word back into its enumerator would succeed even if both directions shared a wrong
// spelling. That is why one word of each enumeration is also compared with its literal text.
TEST(Words, BothWays) {
  for (auto m : {AccessMode::ask, AccessMode::password, AccessMode::deny}) {
    EXPECT_EQ(access_mode_from_word(access_mode_word(m)), m);
  }
  for (auto q : {QualityPreset::speed, QualityPreset::balanced, QualityPreset::quality}) {
    EXPECT_EQ(quality_preset_from_word(quality_preset_word(q)), q);
  }
  EXPECT_EQ(access_mode_word(AccessMode::password), "password");
  EXPECT_EQ(quality_preset_word(QualityPreset::speed), "speed");
  // Words are matched by exact case here too, and a text that is no known word gives an empty
  // result instead of a default enumerator.
  EXPECT_FALSE(access_mode_from_word("Deny"));
  EXPECT_FALSE(quality_preset_from_word(""));
}

using PatchExpect = std::variant<ConfigPatch, std::string>;

struct PatchCase {
  std::string name;
  // Because of the parsing, errors carry no position, and an array's length is known as a whole
  // before its elements are used.
  std::string value;  // JSON text, parsed before decoding
  PatchExpect expect;
};

// Lists the 17 keys that a patch may hold, in field order and with the punctuation of the error
// text. Of the twenty settings, password_set, password_changed_at and version are missing, so a
// patch that names password_set or version is refused as unknown. A new patch field needs its key
// added here in the same position, or the unknown-key cases fail.
const char kPatchKeys[] =
    "`device_name`, `access_mode`, `unattended`, `require_confirm`, `address_book_only`, "
    "`default_permissions`, `start_with_windows`, `start_minimized`, `close_to_tray`, `quality`, `max_fps`, "
    "`fit_to_window`, `allow_direct`, `privacy_mode`, `lock_on_end`, `allow_recording`, `recording_quota_mb`";

// Takes just the offending key because the rest of the message is fixed; max_fsp, for example,
// gives "unknown field `max_fsp`" and then the whole list.
std::string unknown(std::string_view key) {
  return "unknown field `" + std::string(key) + "`, expected one of " + kPatchKeys;
}

// Builds an array of n nulls: 2 gives [null,null] and 0 gives []. null is valid in all 17 patch
// positions, so the cases with 16 and 18 can fail through their length alone.
std::string nulls(int n) {
  std::string s = "[";
  // The comma goes in front of the elements after the first, which leaves none before the closing
  // bracket.
  for (int i = 0; i < n; ++i) s += i ? ",null" : "null";
  return s + "]";
}

TEST(ConfigPatchRead, Cases) {
  // Sets all 17 fields, several of them to false or zero. Those values are not the same as an
  // unset field, so a reader that treated them as absent would fail the two cases that expect this
  // patch.
  ConfigPatch full;
  full.device_name = "New";
  full.access_mode = AccessMode::password;
  full.unattended = true;
  full.require_confirm = false;
  full.address_book_only = true;
  full.default_permissions = Permissions{true, true, true, true, true, true};
  full.start_with_windows = true;
  full.start_minimized = false;
  full.close_to_tray = false;
  full.quality = QualityPreset::speed;
  full.max_fps = 30;
  full.fit_to_window = false;
  full.allow_direct = false;
  full.privacy_mode = true;
  full.lock_on_end = true;
  full.allow_recording = true;
  full.recording_quota_mb = 0;
  // Holds the values of full in field order, as an array has no keys to go by. The object case
  // below repeats them with the permissions as an object and quality as {"speed":null}, so both
  // spellings must lead to the same patch.
  const std::string full_values =
      R"("New","password",true,false,true,[true,true,true,true,true,true],true,false,false,"speed",30,false,false,true,true,true,0)";

  // An absent or null member leaves its field unset, but null as the whole patch is refused. Keys
  // are visited in byte order, not as written, and the first problem ends the read: in
  // {"max_fps":"x","aaa":1} the unknown aaa comes first, while with zzz the wrong max_fps does.
  // The strictness about keys stops at the outer level, since an extra key inside
  // default_permissions is skipped.
  const PatchCase cases[] = {
      {"empty object", "{}", ConfigPatch{}},
      {"seventeen nulls", nulls(17), ConfigPatch{}},
      {"null member holds none", R"({"device_name":null})", ConfigPatch{}},
      {"one member", R"({"max_fps":45})", ConfigPatch{.max_fps = 45}},
      {"every member as array", "[" + full_values + "]", full},
      {"every member as object",
       R"({"device_name":"New","access_mode":"password","unattended":true,"require_confirm":false,)"
       R"("address_book_only":true,"default_permissions":{"screen":true,"input":true,"clipboard":true,"files":true,"audio":true,"restart":true},)"
       R"("start_with_windows":true,"start_minimized":false,"close_to_tray":false,"quality":{"speed":null},)"
       R"("max_fps":30,"fit_to_window":false,"allow_direct":false,"privacy_mode":true,"lock_on_end":true,)"
       R"("allow_recording":true,"recording_quota_mb":0})",
       full},
      {"quota zero", R"({"recording_quota_mb":0})", ConfigPatch{.recording_quota_mb = 0}},
      {"word object", R"({"quality":{"speed":null}})", ConfigPatch{.quality = QualityPreset::speed}},

      {"password_set is unknown", R"({"password_set":true})", unknown("password_set")},
      {"version is unknown", R"({"version":"1"})", unknown("version")},
      {"misspelt key", R"({"max_fsp":30})", unknown("max_fsp")},
      {"keys in byte order: unknown first", R"({"max_fps":"x","aaa":1})", unknown("aaa")},
      {"keys in byte order: value first", R"({"zzz":1,"max_fps":"x"})", "invalid type: string \"x\", expected u32"},
      {"sixteen elements", nulls(16), "invalid length 16, expected struct ConfigPatch with 17 elements"},
      {"eighteen elements", nulls(18), "invalid length 18, expected fewer elements in array"},
      {"empty array", "[]", "invalid length 0, expected struct ConfigPatch with 17 elements"},
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct ConfigPatch"},
      {"null patch", "null", "invalid type: null, expected struct ConfigPatch"},
      {"word with case", R"({"quality":"Speed"})",
       "unknown variant `Speed`, expected one of `speed`, `balanced`, `quality`"},
      {"access word", R"({"access_mode":"all"})", "unknown variant `all`, expected one of `ask`, `password`, `deny`"},
      {"word object of two", R"({"quality":{"speed":null,"quality":null}})",
       "invalid value: map, expected map with a single key"},
      {"empty word object", R"({"quality":{}})", "invalid value: map, expected map with a single key"},
      {"word as number", R"({"quality":5})", "invalid type: integer `5`, expected string or map"},
      {"word as array", R"({"access_mode":["ask"]})", "invalid type: sequence, expected string or map"},
      {"fps 45", R"({"max_fps":45})", ConfigPatch{.max_fps = 45}},
      {"fps negative", R"({"max_fps":-1})", "invalid value: integer `-1`, expected u32"},
      {"fps too big", R"({"max_fps":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"fps fraction", R"({"max_fps":60.5})", "invalid type: floating point `60.5`, expected u32"},
      {"fps point zero", R"({"max_fps":60.0})", "invalid type: floating point `60.0`, expected u32"},
      {"boolean as text", R"({"unattended":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"name as boolean", R"({"device_name":true})", "invalid type: boolean `true`, expected a string"},
      {"permissions missing clipboard", R"({"default_permissions":{"screen":true,"input":true}})",
       "missing field `clipboard`"},
      {"permissions with a seventh key",
       R"({"default_permissions":{"screen":false,"input":true,"clipboard":true,"files":true,"audio":true,"restart":true,"x":[]}})",
       ConfigPatch{.default_permissions = Permissions{false, true, true, true, true, true}}},
      {"permission null",
       R"({"default_permissions":{"screen":true,"input":true,"clipboard":true,"files":null,"audio":true,"restart":true}})",
       "invalid type: null, expected a boolean"},
      {"permissions array of seven", R"({"default_permissions":[true,true,true,true,true,true,true]})",
       "invalid length 7, expected fewer elements in array"},
      {"permissions array of five", R"({"default_permissions":[true,true,true,true,true]})",
       "invalid length 5, expected struct Permissions with 6 elements"},
      {"permissions as number", R"({"default_permissions":1})",
       "invalid type: integer `1`, expected struct Permissions"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.value);
    // Decoding needs a parsed value, so malformed JSON in a case ends the test here and names the
    // case.
    ASSERT_TRUE(value) << c.name;
    const auto got = deserialize_config_patch(*value);
    expect_result(got, c.expect, c.name);
  }
}

}  // namespace
}  // namespace tw::engine
