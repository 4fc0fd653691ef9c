/*
 * Runs the recorder thread from its first frame to its final event, against files in a test
 * folder. Frames go from a test encoder through the session's tap into a channel, and the recorder
 * thread writes what it receives there. Clearing the tap closes the channel and ends the recording
 * normally; at the storage limit or on a failed write the recorder ends by itself and tells the
 * session through a callback. Unless it ends by itself, the tap must be cleared before anything
 * waits for the thread, or the wait would not end. The results are then read from the event log
 * and back from disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "events/event_log.hpp"
#include "recording/store.hpp"
#include "recording_support.hpp"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using namespace tw::engine::testing;

/// A session's recording tap feeding a recorder thread started through the session's slot, as
/// the record-start command does.
class RecorderRun : public RecordingDir {
protected:
  // Creates the recording, then hands it with the channel's receiving end to the slot. A refused
  // start leaves tap_ and join_ as they were, so a recording already running keeps its frames. A
  // test passes an id when it must know the file's name beforehand.
  Result<RecorderJoin> start(std::uint64_t storage_limit = 0,
                             std::optional<recording::NewRecordingId> id = std::nullopt, bool throw_on_stop = false) {
    auto recorder = id ? recording::create_recording(location_, "Office", "987654321", *id)
                       : create_recording(location_, "Office", "987654321");
    if (!recorder) return std::unexpected(recorder.error());
    // Without a bound no frame is dropped because the recorder is slow, so the tests can expect
    // exact sample counts.
    auto [tx, rx] = async::make_channel<RecordingFrame>(async::kUnbounded);
    RecorderContext context{std::move(*recorder),
                            location_,
                            "session-1",
                            std::move(rx),
                            storage_limit,
                            [this, throw_on_stop] {
                              ++self_stops_;
                              tap_.clear();  // what the engine's stop task does first
                              // Thrown after the count and the clearing of the tap, so only the
                              // recorder's own handling of the exception is left to see.
                              if (throw_on_stop) throw std::runtime_error("boom");
                            },
                            events_};
    auto started = slot_.start(std::move(context));
    if (started) {
      // The tap gets the sending end only once a recorder is there to read from it.
      tap_.fill(std::move(tx));
      join_ = *started;
    }
    return started;
  }

  /// One frame through the tap, as the decoding thread offers it.
  void offer(const RecordingFrame& f) {
    session::VideoHeader header;
    header.pts_us = f.pts_us;
    header.length = static_cast<std::uint32_t>(f.data.size());
    header.width = static_cast<std::uint16_t>(f.width);
    header.height = static_cast<std::uint16_t>(f.height);
    header.keyframe = f.keyframe;
    tap_.offer(header, f.data);
  }

  /// The recorder's last word: the one "recording" event it queues before its thread ends.
  event::Recording wait_stopped() {
    // The wait comes first: the event is queued before the thread ends, so after it the log is
    // complete. Draining also empties the log, so the next run in the same test starts from none.
    EXPECT_TRUE(join_ && join_->wait());
    const auto events = events_->drain();
    EXPECT_EQ(events.size(), 1u);
    // EXPECT does not stop the function, and back() on an empty list is undefined, hence the
    // check. A failed lookup gives a default event, and the test goes on.
    const auto* stopped = events.empty() ? nullptr : std::get_if<event::Recording>(&events.back().value);
    EXPECT_TRUE(stopped);
    return stopped ? *stopped : event::Recording{};
  }

  // Reads the recording back through the store, so the counts describe what is on disk and not
  // what was offered.
  std::vector<Fragment> fragments_of(const RecordingInfo& info) {
    auto stream = open_recording(location_, info.id, kPlaybackLimit);
    EXPECT_TRUE(stream) << stream.error().text();
    return fragments(stream.value_or(Bytes{}));
  }
  std::size_t samples_of(const RecordingInfo& info) {
    std::size_t n = 0;
    for (const auto& f : fragments_of(info)) n += f.samples.size();
    return n;
  }

  session::RecordingTap tap_;
  RecorderSlot slot_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::optional<RecorderJoin> join_;
  // Atomic because the recorder raises it from its own thread while the test reads it.
  std::atomic<int> self_stops_{0};
};

TEST_F(RecorderRun, RecordsUntilTheTapCloses) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(slot_.recording());
  // The id {1,1} gives the file name 1-00000001, so the test can look for exactly the files this
  // refused start would have left.
  EXPECT_EQ(start(0, recording::NewRecordingId{1, 1}).error().text(), "this session is already being recorded");
  EXPECT_FALSE(fs::exists(root_ / "recordings" / "1-00000001.twrec")) << "a refused start leaves no files";
  EXPECT_FALSE(fs::exists(root_ / "recordings" / "1-00000001.json"));
  TestEncoder encoder(64, 48);
  for (int i = 0; i < 45; ++i) offer(encoder.next());
  tap_.clear();  // the stop command removes the tap
  // Taking the handle empties the slot, as the stop command does. The fixture holds its own copy
  // in join_, and both can be waited on.
  auto join = slot_.take();
  ASSERT_TRUE(join);
  EXPECT_FALSE(slot_.recording());
  EXPECT_TRUE(join->wait());
  const event::Recording stopped = wait_stopped();
  EXPECT_EQ(stopped.id, "session-1");
  EXPECT_FALSE(stopped.on);
  EXPECT_EQ(stopped.reason, std::nullopt);
  ASSERT_TRUE(stopped.recording);
  EXPECT_TRUE(stopped.recording->complete);
  EXPECT_EQ(stopped.recording->peer_name, "Office");
  EXPECT_EQ(stopped.recording->width, 64u);
  EXPECT_EQ(stopped.recording->height, 48u);
  EXPECT_EQ(stopped.recording->duration_ms, 1499u);  // 45 samples of 1/30 s at 90 kHz, truncated
  EXPECT_EQ(samples_of(*stopped.recording), 45u);
  // The list read from disk must hold this one recording and equal the event's copy in each field
  // that is compared.
  EXPECT_EQ(list_recording_infos(location_), std::vector<RecordingInfo>{*stopped.recording});
  // The callback is for a recorder that stops by itself; a closed tap must not trigger it.
  EXPECT_EQ(self_stops_, 0);
}

// One start gives two files when the picture size changes, but still one event, which carries the
// second recording. The first is found only by listing the folder.
TEST_F(RecorderRun, ANewPictureSizeGoesOnInANewRecording) {
  ASSERT_TRUE(start());
  TestEncoder small(64, 48);
  TestEncoder large(96, 64);
  for (int i = 0; i < 20; ++i) offer(small.next());
  for (int i = 0; i < 25; ++i) offer(large.next());
  tap_.clear();
  ASSERT_TRUE(slot_.take()->wait());
  const event::Recording stopped = wait_stopped();
  ASSERT_TRUE(stopped.recording);
  const auto listed = list_recording_infos(location_);
  ASSERT_EQ(listed.size(), 2u);
  const RecordingInfo& second = *stopped.recording;
  // The order of the list is not relied on: the recording that is not the event's must be the
  // first one.
  const RecordingInfo& first = listed[0].id == second.id ? listed[1] : listed[0];
  EXPECT_EQ(std::pair(first.width, first.height), std::pair(64u, 48u));
  EXPECT_EQ(std::pair(second.width, second.height), std::pair(96u, 64u));
  for (const RecordingInfo* r : {&first, &second}) {
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->peer_name, "Office");
    EXPECT_EQ(r->peer_id, "987654321");
  }
  EXPECT_EQ(samples_of(first), 20u);
  EXPECT_EQ(samples_of(second), 25u) << "the frame that changed the size starts the new recording";
}

TEST_F(RecorderRun, StorageLimitIsCheckedEvery120thFrame) {
  struct Case {
    std::uint64_t limit;
    int frames;
    std::optional<std::string> reason;
    std::size_t samples;
  };
  // Another recording already takes 1000 bytes.
  fs::create_directories(root_ / "recordings");
  // With a limit of 1000 these bytes alone reach it, but the recorder looks only at its 120th
  // frame. So 120 of the 200 frames are kept and the other 80 are not.
  write_file(root_ / "recordings" / "1-00000000.twrec", Bytes(1000));
  const Case cases[] = {
      {1000, 200, "the recording storage limit was reached", 120},  // reached at the first check
      {0, 250, std::nullopt, 250},                                  // no limit: never counted
      {1u << 30, 250, std::nullopt, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    self_stops_ = 0;
    ASSERT_TRUE(start(c.limit));
    TestEncoder encoder(64, 48);
    for (int i = 0; i < c.frames; ++i) offer(encoder.next());
    // A row that expects the limit must end without help; clearing the tap there could end the
    // recording before the check.
    if (!c.reason) tap_.clear();
    const event::Recording stopped = wait_stopped();
    EXPECT_EQ(stopped.reason, c.reason);
    ASSERT_TRUE(stopped.recording);
    EXPECT_EQ(samples_of(*stopped.recording), c.samples);
    if (c.reason) {
      // Stopped by itself: it told the session, gave up its handle, and the next start works.
      EXPECT_EQ(self_stops_, 1);
      EXPECT_FALSE(slot_.recording());
      EXPECT_FALSE(slot_.take());
    } else {
      EXPECT_EQ(self_stops_, 0);
      // After a closed tap the slot still holds the handle, and it must be taken out before the
      // next row can start.
      ASSERT_TRUE(slot_.take()->wait());
    }
  }
}

TEST_F(RecorderRun, WriteFailureStopsTheRecording) {
  const recording::NewRecordingId id{1700000000, 9};
  fs::create_directories(root_ / "recordings");
  // On Linux each write to /dev/full fails for lack of space. The recorder opens the path by its
  // expected name and so writes through the link, which is why the id is fixed.
  fs::create_symlink("/dev/full", root_ / "recordings" / (recording::recording_id(id) + ".twrec"));
  ASSERT_TRUE(start(0, id));
  TestEncoder encoder(320, 240, 4'000'000);
  // Frames go in until the recorder has stopped by itself.
  for (int i = 0; i < 300 && slot_.recording(); ++i) offer(encoder.next(true));
  ASSERT_FALSE(slot_.recording());
  const event::Recording s = wait_stopped();
  EXPECT_EQ(s.reason, "the recording could not be written: No space left on device");
  EXPECT_EQ(s.recording, std::nullopt) << "finishing fails on the same disk";
  EXPECT_EQ(self_stops_, 1);
  EXPECT_FALSE(slot_.recording());
}

TEST_F(RecorderRun, NothingRecordedWithoutAKeyFrame) {
  ASSERT_TRUE(start());
  TestEncoder encoder(64, 48);
  (void)encoder.next();  // the key frame never reaches the tap
  for (int i = 0; i < 10; ++i) offer(encoder.next());
  tap_.clear();
  ASSERT_TRUE(slot_.take()->wait());
  const event::Recording stopped = wait_stopped();
  EXPECT_EQ(stopped.reason, std::nullopt);
  EXPECT_EQ(stopped.recording, std::nullopt);
  // is_empty throws if the folder is missing, so this also shows that the folder was made and its
  // files were removed again.
  EXPECT_TRUE(fs::is_empty(root_ / "recordings"));
}

TEST_F(RecorderRun, ARecorderThatThrowsIsReported) {
  fs::create_directories(root_ / "recordings");
  write_file(root_ / "recordings" / "1-00000000.twrec", Bytes(1000));
  ASSERT_TRUE(start(1000, std::nullopt, /*throw_on_stop=*/true));
  TestEncoder encoder(64, 48);
  // Exactly enough frames for the first check of the limit, where the callback throws. The error
  // then comes out of wait(), and no final event is queued.
  for (int i = 0; i < 120; ++i) offer(encoder.next());
  EXPECT_EQ(join_->wait().error().text(), "the recorder stopped unexpectedly");
  EXPECT_TRUE(events_->drain().empty());
}

}  // namespace
}  // namespace tw::engine
