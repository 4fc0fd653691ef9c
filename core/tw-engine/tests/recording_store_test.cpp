/*
 * Exercises recordings on disk: creating them, counting their space, deleting, exporting and
 * opening them for playback. Each recording is a pair of files in one folder, an encrypted .twrec
 * container and a .json sidecar that describes it. Most tests make a short recording from real
 * encoder output, then damage, remove or compare its files and check the exact error text or
 * bytes. Playback and export produce the same plaintext stream, so one serves as the reference for
 * the other.
 */
#include "recording/store.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "recording_support.hpp"

namespace tw::engine::recording {
namespace {

using namespace tw::engine::testing;

// The fixture does not create the recordings folder. It appears with the first recording, and a
// test that writes files there by hand before that must make it first.
class Store : public RecordingDir {
protected:
  fs::path folder() const { return root_ / "recordings"; }
  fs::path file(const std::string& name) const { return folder() / name; }

  /// A finished recording of `frames` real access units.
  RecordingInfo recorded(std::string_view peer, NewRecordingId id, int frames = 3) {
    auto r = create_recording(location_, peer, "42", id);
    EXPECT_TRUE(r) << r.error().text();
    TestEncoder encoder(64, 48);
    for (int i = 0; i < frames; ++i) EXPECT_TRUE(r->record_access_unit(encoder.next()));
    auto info = r->finish();
    // The result is checked twice because finish can fail or can succeed without any info. EXPECT
    // is used because the ASSERT macros return from a void function and this helper returns a
    // value.
    EXPECT_TRUE(info && *info);
    return info && *info ? **info : RecordingInfo{};
  }
};

TEST_F(Store, CreateWritesContainerAndFirstSidecar) {
  const std::string name = std::string(79, 'a') + "\xc3\xa9" + "bc";  // 82 characters, one of two bytes
  // The peer name is cut to 80 characters, not bytes: 79 letters and the two-byte one stay, 81
  // bytes in all, and "bc" goes. The number keeps its digits only, and the first 12 of the 16
  // remain. The random part of the id is padded to eight hex digits, so 0xabcd becomes 0000abcd.
  auto r = create_recording(location_, name, "+1 (234) 567-890-123-456", NewRecordingId{1700000000, 0x0000abcd});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->info(), (RecordingInfo{"1700000000-0000abcd", std::string(79, 'a') + "\xc3\xa9", "123456789012",
                                      1700000000, 0, 0, 0, 0, false}));
  EXPECT_EQ(fs::file_size(file("1700000000-0000abcd.twrec")), 0u) << "the header waits in the write buffer";
  const std::string sidecar = serialize_recording_info(r->info());
  EXPECT_EQ(read_file(file("1700000000-0000abcd.json")), Bytes(sidecar.begin(), sidecar.end()));
  // Listed at once, with its creation values.
  EXPECT_EQ(list_recording_infos(location_), std::vector<RecordingInfo>{r->info()});

  // Ids from the clock and the random source.
  auto now = create_recording(location_, "x", "1");
  ASSERT_TRUE(now);
  const std::string& id = now->info().id;
  // Ten digits of seconds, a hyphen and eight lower-case hex digits; the search below starts at 11
  // to skip the hyphen.
  ASSERT_EQ(id.size(), 10 + 1 + 8);
  EXPECT_EQ(id.substr(0, 10), std::to_string(now->info().started));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 11), std::string::npos);
}

TEST_F(Store, ContainerWhoseFirstSidecarFailsIsRemoved) {
  // This makes the sidecar's own path a directory that is not empty, so the sidecar cannot be put
  // there. The container has been created by then and must be taken away again, along with the
  // temporary file.
  fs::create_directories(file("1700000000-00000001.json") / "in-the-way");
  auto r = create_recording(location_, "peer", "1", NewRecordingId{1700000000, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Is a directory");
  EXPECT_FALSE(fs::exists(file("1700000000-00000001.twrec")));
  EXPECT_FALSE(fs::exists(file("1700000000-00000001.json.tmp")));
}

TEST_F(Store, BytesUsedCountsContainersOnly) {
  // A missing folder counts as zero bytes, not as an error.
  EXPECT_EQ(recordings_bytes_used(location_), 0u) << "no folder yet";
  fs::create_directories(folder());
  write_file(file("a.twrec"), Bytes(100));
  write_file(file("b.twrec"), Bytes(23));
  write_file(file("a.json"), Bytes(1000));
  // std::filesystem treats a name that only starts with a dot as having no extension, so this file
  // does not match.
  write_file(file(".twrec"), Bytes(1000));   // no extension
  write_file(file("c.TWREC"), Bytes(1000));  // another extension
  write_file(file("c.twrec.tmp"), Bytes(1000));
  // Only a.twrec and b.twrec count: 100 + 23.
  EXPECT_EQ(recordings_bytes_used(location_), 123u);
}

TEST_F(Store, DeleteRemovesBothFiles) {
  const RecordingInfo info = recorded("Desk", {100, 1});
  EXPECT_TRUE(delete_recording_files(location_, info.id));
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_EQ(delete_recording_files(location_, info.id).error().text(), "unknown recording");
  // An id with path characters gets the same answer as one that does not exist, so callers handle
  // a single error.
  EXPECT_EQ(delete_recording_files(location_, "../secure/x").error().text(), "unknown recording");

  // A container without its sidecar is deleted all the same.
  write_file(file("lone.twrec"), Bytes(5));
  EXPECT_TRUE(delete_recording_files(location_, "lone"));
  EXPECT_FALSE(fs::exists(file("lone.twrec")));
}

TEST_F(Store, ExportNames) {
  struct Case {
    std::string peer;
    std::string file;
  };
  // Characters such as #, brackets, dots, slashes and accented letters are dropped, and spaces at
  // the ends are trimmed. With no separators left, "../../etc/passwd" becomes the single component
  // "etcpasswd". An empty peer leaves the two spaces that would have surrounded it.
  for (const Case& c : std::initializer_list<Case>{
           {"Office PC #2 (main)", "Tarnwick Office PC 2 main 1700000000.mp4"},
           {"", "Tarnwick  1700000000.mp4"},
           {"  \xc3\xa9t\xc3\xa9-PC\t ", "Tarnwick t-PC 1700000000.mp4"},
           {"../../etc/passwd", "Tarnwick etcpasswd 1700000000.mp4"},
       }) {
    EXPECT_EQ(export_file_name(RecordingInfo{"i", c.peer, "", 1700000000}), c.file) << c.peer;
  }
}

TEST_F(Store, ExportWritesTheStreamAndReplacesAnEarlierCopy) {
  const RecordingInfo info = recorded("Office PC #2 (main)", {1700000000, 2});
  // Neither directory exists yet; the export has to create both levels.
  const fs::path videos = root_ / "Videos" / "Tarnwick";
  auto path = export_recording_file(location_, info.id, videos);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, videos / "Tarnwick Office PC 2 main 1700000000.mp4");
  auto stream = open_recording(location_, info.id, kPlaybackLimit);
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_file(*path), *stream);

  // The name depends only on the peer and the start time, so a second export meets this three-byte
  // file and must replace it whole.
  write_file(*path, Bytes(3));
  ASSERT_TRUE(export_recording_file(location_, info.id, videos));
  EXPECT_EQ(read_file(*path), *stream);
  EXPECT_EQ(std::distance(fs::directory_iterator(videos), {}), 1) << "no temporary file stays";
}

TEST_F(Store, ExportsOfOneRecordingAtOnceAllSucceed) {
  // Large enough that the exports overlap: each used to write "<name>.tmp", and the one that
  // renamed it second found nothing there.
  auto r = create_recording(location_, "Desk", "1", NewRecordingId{1700000000, 6});
  ASSERT_TRUE(r);
  TestEncoder encoder(320, 240, 8'000'000);
  // Forcing every frame to be a key frame makes the stream large, which lengthens each export.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(r->record_access_unit(encoder.next(true)));
  ASSERT_TRUE(r->finish());
  auto stream = open_recording(location_, r->info().id, kPlaybackLimit);
  ASSERT_TRUE(stream);
  const fs::path videos = root_ / "Videos";

  constexpr int kExports = 4;
  for (int round = 0; round < 5; ++round) {
    // The barrier lets all four threads go together, so their exports start as close to each other
    // as possible.
    std::barrier start(kExports);
    std::vector<Result<fs::path>> results(kExports);
    std::vector<std::thread> threads;
    for (int i = 0; i < kExports; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = export_recording_file(location_, r->info().id, videos);
      });
    }
    // The joins come before the checks: a failing ASSERT leaves the function, and destroying a
    // thread that is still joinable ends the process.
    for (auto& t : threads) t.join();
    for (const auto& result : results) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, videos / "Tarnwick Desk 1700000000.mp4");
    }
    EXPECT_EQ(read_file(videos / "Tarnwick Desk 1700000000.mp4"), *stream);
    EXPECT_EQ(std::distance(fs::directory_iterator(videos), {}), 1) << "no temporary file stays";
  }
}

TEST_F(Store, ExportFailuresLeaveNoFile) {
  const fs::path videos = root_ / "Videos";
  // The first id is well formed but has no files, the second is malformed, and both give the same
  // text.
  EXPECT_EQ(export_recording_file(location_, "1-00000000", videos).error().text(), "unknown recording");
  EXPECT_EQ(export_recording_file(location_, "..", videos).error().text(), "unknown recording");

  // Listed but not a recording of this PC.
  const RecordingInfo info = recorded("Desk", {1700000000, 3});
  Bytes damaged = read_file(file(info.id + ".twrec"));
  // One flipped bit in the container is enough to make decryption fail. The sidecar is untouched,
  // so the recording is still listed and the export gets as far as decrypting.
  damaged[30] ^= 1;
  write_file(file(info.id + ".twrec"), damaged);
  EXPECT_EQ(export_recording_file(location_, info.id, videos).error().text(),
            "this recording cannot be decrypted with this PC's key");
  // is_empty throws for a path that does not exist, so this also requires that the failed export
  // had already made the folder.
  EXPECT_TRUE(fs::is_empty(videos));

  // A sidecar without its container is not listed, so it cannot be exported.
  fs::remove(file(info.id + ".twrec"));
  EXPECT_EQ(export_recording_file(location_, info.id, videos).error().text(), "unknown recording");
}

TEST_F(Store, PlaybackLimitAndIds) {
  const RecordingInfo info = recorded("Desk", {1700000000, 4});
  const auto size = fs::file_size(file(info.id + ".twrec"));
  // The limit is compared with the size of the container file and is inclusive: exactly size
  // opens, size - 1 does not.
  auto at_limit = open_recording(location_, info.id, size);
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(open_recording(location_, info.id, size - 1).error().text(),
            "this recording is too large to play inside the app; export it and open the file instead");
  EXPECT_EQ(open_recording(location_, "1-ffffffff", kPlaybackLimit).error().text(), "unknown recording");
  // Each of these breaks one rule for ids: not empty, at most 64 characters, no dot, no backslash,
  // no bytes outside ASCII.
  for (std::string bad :
       {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a\\b"), std::string("\xc3\xa9")}) {
    EXPECT_EQ(open_recording(location_, bad, kPlaybackLimit).error().text(), "unknown recording") << bad;
  }
  // The id has 19 characters, so 45 hyphens bring it to the longest length allowed.
  const std::string longest = info.id + std::string(64 - info.id.size(), '-');  // valid, but no such file
  EXPECT_EQ(open_recording(location_, longest, kPlaybackLimit).error().text(), "unknown recording");
}

TEST_F(Store, RecordingStillBeingWrittenPlaysItsWholeFragments) {
  auto r = create_recording(location_, "peer", "1", NewRecordingId{1700000000, 5});
  ASSERT_TRUE(r);
  TestEncoder encoder(320, 240, 4'000'000);
  // Key frames until the first chunk leaves the write buffer: how many that takes depends on how
  // frugal the encoder is with this picture.
  const fs::path on_disk_file = file(r->info().id + ".twrec");
  // The bound of 3000 keeps the loop finite if nothing is ever written out; the assertion after it
  // then reports that.
  for (int i = 0; i < 3000 && fs::file_size(on_disk_file) == 0; ++i) {
    ASSERT_TRUE(r->record_access_unit(encoder.next(true)));
  }
  ASSERT_GT(fs::file_size(on_disk_file), 0u) << "no chunk reached the disk";
  const Bytes on_disk = written_stream(location_, r->info().id);
  EXPECT_EQ(on_disk.size() % 65536, 0u) << "whole chunks only";
  auto partial = open_recording(location_, r->info().id, kPlaybackLimit);
  ASSERT_TRUE(partial) << partial.error().text();
  std::size_t covered = 0;
  // The box walk stops at an incomplete box, so the sizes add up to the whole stream only if no
  // cut-off box is left at its end.
  for (const Box& b : boxes(*partial)) covered += b.bytes.size();
  EXPECT_EQ(covered, partial->size()) << "whole boxes only";
  const auto early = fragments(*partial);
  ASSERT_FALSE(early.empty());

  ASSERT_TRUE(r->finish());
  auto whole = open_recording(location_, r->info().id, kPlaybackLimit);
  ASSERT_TRUE(whole);
  const auto all = fragments(*whole);
  // Finishing must add fragments, and the check also keeps the index into all within bounds below.
  ASSERT_GT(all.size(), early.size());
  for (std::size_t i = 0; i < early.size(); ++i) {
    EXPECT_EQ(early[i].decode_time, all[i].decode_time);
    EXPECT_EQ(early[i].samples, all[i].samples);
  }
}

}  // namespace
}  // namespace tw::engine::recording
