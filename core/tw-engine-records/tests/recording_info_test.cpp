/*
 * Checks recording records as text and as files. The first tests pin the JSON form, the read
 * errors and the id rule without touching the disk. The fixture then gives each test its own
 * folder, where sidecars and containers are placed by hand or through the write function, and the
 * listing is compared with what should survive its filters. The last test follows one recording
 * through write, rewrite and delete, then the failures.
 */
#include "tw/engine/recording_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "test_text.hpp"
#include "tw/common/json.hpp"

namespace tw::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Raw JSON values in field order, so the same list serves the object form and the array form.
const std::vector<Member> kSidecar = {
    {"id", R"("1700000000-0a1b2c3d")"},
    {"peer_name", R"("Desk")"},
    {"peer_id", R"("123456789")"},
    {"started", "1700000000"},
    {"duration_ms", "61000"},
    {"bytes", "123456"},
    {"width", "1920"},
    {"height", "1080"},
    {"complete", "true"},
};
// Changes only the id inside the content; the file name is chosen separately by the caller.
std::vector<Member> with_id(const std::string& id) { return testing::with(kSidecar, "id", '"' + id + '"'); }

// The record that kSidecar spells out, to be changed together with it.
const RecordingInfo kInfo{"1700000000-0a1b2c3d", "Desk", "123456789", 1700000000, 61000, 123456, 1920, 1080, true};

TEST(RecordingInfoText, GoldenAndRoundTrip) {
  // Each field has a different value, so two swapped fields would show in the text.
  const RecordingInfo small{"a", "b", "c", 1, 2, 3, 4, 5, true};
  const char* want =
      R"({"id":"a","peer_name":"b","peer_id":"c","started":1,"duration_ms":2,"bytes":3,"width":4,"height":5,"complete":true})";
  EXPECT_EQ(serialize_recording_info(small), want);
  EXPECT_EQ(serialize_recording_entry(small), want);

  // The start is the largest unsigned 64-bit value and must not lose digits; the empty peer_id is
  // still written.
  const RecordingInfo running{"1-00000000", "Ünïcode \"peer\"\n", "", 18446744073709551615ull, 0, 0, 0, 0, false};
  // The literal is split after \xaf because the "c" that follows is a hex digit and would be read
  // as part of the escape.
  EXPECT_EQ(
      serialize_recording_info(running),
      "{\"id\":\"1-00000000\",\"peer_name\":\"\xc3\x9cn\xc3\xaf"
      "code \\\"peer\\\"\\n\",\"peer_id\":\"\","
      "\"started\":18446744073709551615,\"duration_ms\":0,\"bytes\":0,\"width\":0,\"height\":0,\"complete\":false}");
  for (const auto& info : {small, running, kInfo}) {
    const auto back = deserialize_recording_info(serialize_recording_info(info));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, info);
  }
  EXPECT_EQ(serialize_recording_list({}), "[]");
  // The list must be the single entries joined by commas, with nothing added between or around
  // them but the brackets.
  EXPECT_EQ(serialize_recording_list({small, kInfo}),
            "[" + serialize_recording_entry(small) + "," + serialize_recording_entry(kInfo) + "]");
}

TEST(RecordingInfoRead, Cases) {
  struct Case {
    std::string name;
    std::string text;
    std::variant<RecordingInfo, std::string> expect;
  };
  const std::string no_complete = object_of(kSidecar, {"complete"});
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold.
  const std::string wide = object_of(kSidecar, {}, {{"width", "4294967296"}});
  const std::string negative = object_of(kSidecar, {}, {{"started", "-1"}});
  const std::string fraction = object_of(kSidecar, {}, {{"started", "1.5"}});
  // This is 2^64. It fits no 64-bit integer, so it is read as a floating point number and fails as
  // a wrong type, not as a value out of range.
  const std::string huge = object_of(kSidecar, {}, {{"bytes", "18446744073709551616"}});
  const std::string id_twice = R"({"id":"x",)" + object_of(kSidecar).substr(1);
  // The ninth field, complete, is required, so eight values are an error placed at the closing
  // bracket.
  const std::string short_array = array_of(kSidecar, 8);
  // Ends in "1]", so size() - 1 is the position of the extra value.
  const std::string long_array = array_of(kSidecar, std::string::npos, {"1"});
  const std::string complete_text = object_of(kSidecar, {}, {{"complete", R"("yes")"}});
  // Unknown keys are ignored whatever they hold. For "{}" the error names id because it is the
  // first required field in order.
  const Case cases[] = {
      {"object", object_of(kSidecar), kInfo},
      {"white space around", "\r\n\t " + object_of(kSidecar) + "\n", kInfo},
      {"unknown key", object_of(kSidecar, {}, {{"codec", R"({"name":"h264"})"}}), kInfo},
      {"array", array_of(kSidecar), kInfo},
      {"missing complete", no_complete, at("missing field `complete`", no_complete.size())},
      {"first missing in order", "{}", at("missing field `id`", 2)},
      {"width above u32", wide, at("invalid value: integer `4294967296`, expected u32", end_of(wide, "4294967296"))},
      {"negative start", negative, at("invalid value: integer `-1`, expected u64", end_of(negative, "-1"))},
      {"fractional start", fraction, at("invalid type: floating point `1.5`, expected u64", end_of(fraction, "1.5"))},
      {"bytes beyond 64 bits", huge,
       at("invalid type: floating point `18446744073709551616.0`, expected u64", end_of(huge, "18446744073709551616"))},
      {"complete as text", complete_text,
       at("invalid type: string \"yes\", expected a boolean", end_of(complete_text, R"("yes")"))},
      {"repeated id", id_twice, at("duplicate field `id`", end_of(id_twice, R"("id")", 2))},
      {"short array", short_array,
       at("invalid length 8, expected struct RecordingInfo with 9 elements", short_array.size())},
      {"long array", long_array, at("trailing characters", long_array.size() - 1)},
      {"not a record", "true", at("invalid type: boolean `true`, expected struct RecordingInfo", 4)},
      {"two values", object_of(kSidecar) + "{}", at("trailing characters", object_of(kSidecar).size() + 1)},
  };
  for (const auto& c : cases) {
    const auto got = deserialize_recording_info(c.text);
    expect_result(got, c.expect, c.name);
  }
}

TEST(RecordingId, Rule) {
  EXPECT_TRUE(is_valid_recording_id("1700000000-0a1b2c3d"));
  // Exactly the longest length allowed; the loop below has the same kind of id with 65 characters.
  EXPECT_TRUE(is_valid_recording_id(std::string(64, 'Z')));
  EXPECT_TRUE(is_valid_recording_id("-"));
  // One input for each way to fail: empty, too long, a character outside the set, a path separator
  // and a non-ASCII letter. The path builders must refuse them too, since callers rely on that
  // check.
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a_b"), std::string("a.b"),
                          std::string("../x"), std::string("a/b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(is_valid_recording_id(bad)) << bad;
    EXPECT_EQ(recording_sidecar_path("/r", bad).error().text(), "unknown recording");
    EXPECT_EQ(recording_file_path("/r", bad).error().text(), "unknown recording");
  }
  EXPECT_EQ(*recording_sidecar_path("/r", "1-ab"), fs::path("/r/1-ab.json"));
  EXPECT_EQ(*recording_file_path("/r", "1-ab"), fs::path("/r/1-ab.twrec"));
}

// The folder name holds the process id and the test name, so tests running side by side do not
// share files.
class RecordingFolder : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-recordings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& name, const std::string& content) {
    // The unnamed stream is closed at the end of the statement, so the content is in the file
    // before the next step reads it.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  /// A sidecar under its own id's name plus the recording file beside it.
  void put_recording(const RecordingInfo& info) {
    put(info.id + ".json", serialize_recording_info(info));
    put(info.id + ".twrec", "x");
  }
  // Keeps the order of the listing, so comparisons check the sorting as well as the filtering.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& info : list_recording_infos(dir_)) ids.push_back(info.id);
    return ids;
  }

  fs::path dir_;
};

// Only the id and the start matter to the listing tests; the rest is filler.
RecordingInfo rec(std::string id, std::uint64_t started) {
  return {std::move(id), "p", "1", started, 0, 0, 0, 0, false};
}

TEST_F(RecordingFolder, NewestFirst) {
  put_recording(rec("a", 100));
  put_recording(rec("b", 300));
  put_recording(rec("c", 200));
  // The starts are 100, 300 and 200 for a, b and c, so neither the order of writing nor of names
  // would pass by chance.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(RecordingFolder, FiltersWhatDoesNotRead) {
  put_recording(rec("good", 5));
  // Unknown key: still listed.
  put("extra.json", object_of(with_id("extra"), {}, {{"more", "[1,2]"}}));
  put("extra.twrec", "");
  // Left out: a missing field, out-of-range numbers, invalid ids, no recording file.
  put("nocomplete.json", object_of(with_id("nocomplete"), {"complete"}));
  // The container is present so that the missing field is the only reason to leave this one out.
  // The numeric and id cases below are paired in the same way.
  put("nocomplete.twrec", "");
  put("wide.json", object_of(with_id("wide"), {}, {{"width", "4294967296"}}));
  put("wide.twrec", "");
  put("neg.json", object_of(with_id("neg"), {}, {{"started", "-1"}}));
  put("neg.twrec", "");
  put("frac.json", object_of(with_id("frac"), {}, {{"started", "1.5"}}));
  put("frac.twrec", "");
  put("under.json", object_of(with_id("a_b")));
  // Named after the id in the content. Without it, the missing container would hide whether the id
  // rule works.
  put("a_b.twrec", "");
  put("empty.json", object_of(with_id("")));
  // The name an empty id would lead to, so only the id rule can reject the sidecar above.
  put(".twrec", "");
  const std::string long_id(65, 'l');
  put("long.json", object_of(with_id(long_id)));
  put(long_id + ".twrec", "");
  // Valid in itself and left without a container on purpose.
  put("orphan.json", object_of(with_id("orphan")));
  put("garbage.json", "{not json");
  put("trailing.json", object_of(with_id("trailing")) + "x");
  put("trailing.twrec", "");
  // Not sidecars by name.
  put("caps.JSON", object_of(with_id("caps")));
  put("caps.twrec", "");
  // The only dot starts the name, so it counts as having no extension, although the content is
  // valid and dot.twrec exists.
  put(".json", object_of(with_id("dot")));
  put("dot.twrec", "");
  // A directory can be opened for reading, so it is the regular-file check that must turn it away.
  fs::create_directory(dir_ / "folder.json");
  fs::create_directory(dir_ / "folder.twrec");
  // Nothing writes to this pipe, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
  // "extra" keeps the start 1700000000 from kSidecar and so comes before "good", which starts at
  // 5.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"extra", "good"}));
}

TEST_F(RecordingFolder, SidecarNameIsNotCompared) {
  put("other-name.json", serialize_recording_info(rec("shared", 1)));
  put("copy.json", serialize_recording_info(rec("shared", 1)));
  put("shared.twrec", "");
  // Both sidecars name the id "shared", and the one container satisfies both, so the id appears
  // twice.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"shared", "shared"}));
}

TEST_F(RecordingFolder, MissingFolderIsEmpty) {
  EXPECT_TRUE(list_recording_infos(dir_ / "absent").empty());
  put("file", "");
  // A plain file cannot be iterated as a directory, so it gives the same empty list as a missing
  // folder.
  EXPECT_TRUE(list_recording_infos(dir_ / "file").empty());
}

TEST_F(RecordingFolder, WriteRewriteAndDelete) {
  RecordingInfo info = rec("1700000000-deadbeef", 1700000000);
  ASSERT_TRUE(write_recording_sidecar(dir_, info));
  // The sidecar is not listed until this container stands beside it.
  put(info.id + ".twrec", "data");
  ASSERT_EQ(list_recording_infos(dir_), std::vector<RecordingInfo>{info});

  info.duration_ms = 4000;
  info.bytes = 4;
  info.width = 640;
  info.height = 480;
  info.complete = true;
  // The target exists by now, so this write covers the rename over an old sidecar.
  ASSERT_TRUE(write_recording_sidecar(dir_, info));
  EXPECT_EQ(list_recording_infos(dir_), std::vector<RecordingInfo>{info});

  EXPECT_TRUE(delete_recording(dir_, info.id));
  EXPECT_FALSE(fs::exists(dir_ / (info.id + ".json")));
  EXPECT_FALSE(fs::exists(dir_ / (info.id + ".twrec")));
  // Both files are gone, so a second delete reports an unknown recording and not success.
  EXPECT_EQ(delete_recording(dir_, info.id).error().text(), "unknown recording");
  // Refused by the id rule before any file is looked up.
  EXPECT_EQ(delete_recording(dir_, "../x").error().text(), "unknown recording");

  // One file alone is still a recording to delete.
  put("lone.twrec", "");
  EXPECT_TRUE(delete_recording(dir_, "lone"));
  EXPECT_FALSE(fs::exists(dir_ / "lone.twrec"));

  // A file that cannot be removed is a failure, not a success; the sidecar stays with it.
  fs::create_directories(dir_ / "stuck.twrec" / "inside");
  put("stuck.json", "{}");
  EXPECT_EQ(delete_recording(dir_, "stuck").error().text(), "the recording could not be deleted: Is a directory");
  EXPECT_TRUE(fs::exists(dir_ / "stuck.json"));

  // The temporary file cannot be created in a folder that does not exist.
  const auto failed = write_recording_sidecar(dir_ / "absent", info);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text(), "");

  // The sidecar is replaced whole: a write that cannot be completed leaves the old one as it was.
  ASSERT_TRUE(write_recording_sidecar(dir_, info));
  const std::string before = serialize_recording_info(info);
  // A directory under the temporary name makes opening it for writing fail, so the write ends
  // before the rename.
  fs::create_directories(dir_ / (info.id + ".json.tmp") / "in-the-way");
  info.bytes = 99;
  EXPECT_FALSE(write_recording_sidecar(dir_, info));
  std::ifstream kept(dir_ / (info.id + ".json"));
  // The old content must be intact, without the new value 99 for bytes.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), before);
  EXPECT_EQ(write_recording_sidecar(dir_, rec("bad/id", 1)).error().text(), "unknown recording");
}

}  // namespace
}  // namespace tw::engine
