/*
 * Checks a table of file transfers and the worker coroutines that carry them out. The table tests
 * drive records through their states by hand and read back the list, the published copies and the
 * shared progress and flags; on a virtual clock they also pin the speed, the time left and the
 * moment of publishing. The worker tests enqueue a record, hand its id, flags and progress to a
 * job, and spawn a download or an upload on the context the table was built with, so work moves
 * while the test runs that context. The table limits how many workers run at once; one still
 * waiting leaves its record queued.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../../tw-files/tests/peers.hpp"
#include "events/event_log.hpp"
#include "transfers/transfers.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/engine/events.hpp"

namespace tw::engine {
namespace {

using tw::files::ConflictPolicy;
using tw::files::ErrorCode;
using tw::files::FilesError;
using tw::files::IoKind;
using tw::files::test::Peers;
using tw::files::test::write_file;

// A connection whose every stream fails by throwing, as a fault deep in a transfer would.
class ThrowingConnection : public tw::files::FilesConnection {
public:
  // The co_return is never reached, but it makes this function a coroutine. The throw therefore
  // surfaces where the caller awaits the result, inside the transfer's own body, and not at the
  // plain call.
  boost::asio::awaitable<tw::io::IoResult<tw::files::BiStream>> open_files_stream() override {
    throw std::runtime_error("stream table corrupted");
    co_return std::unexpected(tw::io::IoError{});
  }
};

// Pins the exact wording a user sees. The three I/O kinds share one text and drop their detail, as
// do denied, exists and changed; invalid_name and protocol put a prefix before the detail, while
// not_found and busy pass it through as it is. The row for OS error 28 expects the system's own
// message, so it rests on the platform's error numbering.
TEST(TransferTable, FailureTexts) {
  struct Case {
    FilesError error;
    std::string text;
  } cases[] = {
      {FilesError::io(IoKind::unexpected_eof, "early eof"),
       "The connection was lost. Start it again to resume where it stopped."},
      {FilesError::io(IoKind::connection_aborted, "x"),
       "The connection was lost. Start it again to resume where it stopped."},
      {FilesError::io(IoKind::broken_pipe, "x"), "The connection was lost. Start it again to resume where it stopped."},
      {FilesError::os(28), "No space left on device (os error 28)"},
      {FilesError::failure(ErrorCode::denied, "file access was not granted for this session"),
       "Access was refused (the other side did not allow file transfer, or the file is protected)."},
      {FilesError::failure(ErrorCode::invalid_name, "the file name is empty"),
       "The name is not allowed: the file name is empty"},
      {FilesError::failure(ErrorCode::exists, "too many files with that name"),
       "A file with that name already exists."},
      {FilesError::failure(ErrorCode::changed, "x"), "The file changed during the transfer. Try again."},
      {FilesError::failure(ErrorCode::not_found, "not found"), "not found"},
      {FilesError::failure(ErrorCode::busy, "another transfer is writing that file"),
       "another transfer is writing that file"},
      {FilesError::protocol("unexpected answer"), "Protocol error: unexpected answer"},
      {FilesError::integrity(), "The file did not arrive intact (checksum mismatch). Try again."},
  };
  for (auto& c : cases) EXPECT_EQ(transfer_failure_text(c.error), c.text);
}

// One table goes through the whole test, so the ids, the list positions and the count of published
// lists build on each other. A call added in the middle shifts the figures expected further down.
TEST(TransferTable, StatesIdsAndLimit) {
  boost::asio::io_context io;
  std::vector<std::size_t> published;
  // The callback notes just the length of each list it is given, so the number of entries tells
  // how often the table published and the last entry how long the newest list was.
  TransferTable table(io.get_executor(), 2, [&](std::vector<TransferInfo> list) { published.push_back(list.size()); });
  auto a = table.enqueue("s1", TransferDirection::download, "a", "/tmp/a", 10);
  auto b = table.enqueue("s2", TransferDirection::upload, "b", "/remote", 20);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(b->progress->total.load(), 20u);

  table.mark_running(a->id);
  // The worker's side of the shared progress is played by hand here. The failed record below must
  // keep these 4 bytes, since they show how far the transfer came.
  a->progress->done = 4;
  table.finish(a->id, fail(FilesError::io(IoKind::unexpected_eof, "early eof")));
  auto list = table.list();
  EXPECT_EQ(list[0].state, TransferState::error);
  EXPECT_EQ(list[0].done, 4u);
  EXPECT_EQ(list[0].error, "The connection was lost. Start it again to resume where it stopped.");

  // Cancelled stays cancelled through a later failure; a success still wins.
  table.cancel(b->id);
  EXPECT_TRUE(b->flags->cancelled.load());
  table.finish(b->id, fail(FilesError::protocol("x")));
  EXPECT_EQ(table.list()[1].state, TransferState::cancelled);
  EXPECT_EQ(table.list()[1].error, std::nullopt);
  // Nothing ever wrote to this record's progress, so the 20 bytes done, the checksum and the 5
  // resumed bytes read below come from this outcome. A finished record also has 0 seconds left
  // rather than no estimate.
  table.finish(b->id, tw::files::TransferOutcome{"/remote/b", "ab", 20, 5});
  list = table.list();
  EXPECT_EQ(list[1].state, TransferState::done);
  EXPECT_EQ(list[1].done, 20u);
  EXPECT_EQ(list[1].sha256, "ab");
  EXPECT_EQ(list[1].resumed_from, 5u);
  EXPECT_EQ(list[1].eta_secs, 0u);
  table.finish(99, fail(FilesError::cancelled()));  // unknown id: nothing changes, the list is published
  // Eight calls have acted on the table: two enqueues, one mark_running, one cancel and four
  // finishes. Five lists match one for the cancel and one for each finish; the enqueues and
  // mark_running wait for the ticker, which nothing drives here.
  EXPECT_EQ(published.size(), 5u);

  // Pause and resume touch only the states they name.
  auto c = table.enqueue("s1", TransferDirection::download, "c", "/tmp/c", 1);
  table.pause(c->id);
  EXPECT_TRUE(c->flags->paused.load());
  // A worker may get its turn while the user has the transfer paused. The record must go on
  // showing the pause, and the resume below then leads to running.
  table.mark_running(c->id);
  EXPECT_EQ(table.list()[2].state, TransferState::paused);
  table.resume(c->id);
  EXPECT_EQ(table.list()[2].state, TransferState::running);
  EXPECT_FALSE(c->flags->paused.load());
  // This record already ended in an error. Pausing it must not bring it back among the unfinished
  // ones.
  table.pause(a->id);
  EXPECT_EQ(table.list()[0].state, TransferState::error);

  // Records 1 and 3 belong to this session. The first has already failed and keeps its error, so
  // only the third becomes cancelled.
  table.cancel_session("s1");
  EXPECT_EQ(table.list()[0].state, TransferState::error);
  EXPECT_EQ(table.list()[2].state, TransferState::cancelled);

  // Records 1 to 3 have all ended and take no room, so the full limit fits. The new ids start at 4
  // and, with a limit of 5000, run to 5003.
  for (std::size_t i = 0; i < kMaxUnfinishedTransfers; ++i)
    ASSERT_TRUE(table.enqueue("s3", TransferDirection::upload, "n", "/r", 1)) << i;
  EXPECT_FALSE(table.enqueue("s3", TransferDirection::upload, "n", "/r", 1));
  // Ending one record frees one place at once, although the record itself stays in the list until
  // it is cleared. The next id is then 5004, because the refused enqueue before it used none up.
  table.cancel(4);
  auto next = table.enqueue("s3", TransferDirection::upload, "n", "/r", 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 5004u) << "a refused enqueue takes no id";

  // Clearing keeps the unfinished records; ids go on from the last one.
  table.clear_finished();
  // Records 1 to 4 are gone and 5 to 5004 are left. That is 5000 unfinished ones, which is why the
  // table still has no room.
  EXPECT_EQ(published.back(), kMaxUnfinishedTransfers);
  EXPECT_EQ(table.list().front().id, 5u);
  EXPECT_EQ(table.room(), 0u);
  const auto before = published.size();
  table.cancel_session("s3");
  EXPECT_EQ(published.size(), before + 1) << "a session's end publishes the list once";
  table.cancel_session("no such session");
  EXPECT_EQ(published.size(), before + 1) << "nor at all without transfers";
  EXPECT_EQ(table.room(), kMaxUnfinishedTransfers);
  table.clear_finished();
  EXPECT_EQ(published.back(), 0u) << "an empty list is published too";
  EXPECT_EQ(table.enqueue("s4", TransferDirection::upload, "n", "/r", 1)->id, 5005u);
}

// The ticker on virtual time: the speed is the progress over the last 3 s, the time left follows
// from it, and the list is published every 300 ms while anything is unfinished.
TEST(TransferTable, TickerSpeedAndTimeLeft) {
  // The context is never run freely, only polled, and time moves just when the test advances it.
  // Each figure below is therefore exact and does not depend on the machine's speed.
  boost::asio::io_context io;
  auto time = std::make_shared<async::VirtualTime>();
  auto events = std::make_shared<EventLog>();
  auto owned = std::make_unique<TransferTable>(io.get_executor(), 2, publish_to(events), time);
  auto& table = *owned;
  // The transfers events since the last look: how many, and the last list.
  auto published = [&] {
    // Draining empties the log, so each call reports what came since the previous one. Any event
    // of another kind would make std::get throw and fail the test.
    std::pair<std::size_t, std::vector<TransferInfo>> out;
    for (auto& e : events->drain()) {
      out.first++;
      out.second = std::get<event::Transfers>(e.value).items;
    }
    return out;
  };
  // One step of the ticker: the clock moves first, then the poll runs what that woke. The count of
  // 1 also proves that the calls made since the last look published nothing themselves, so drain
  // the log before a tick if a call such as pause has published.
  auto tick = [&] {
    time->advance(kTransferTick);
    io.poll();
    auto [count, items] = published();
    EXPECT_EQ(count, 1u);
    return items.empty() ? TransferInfo{} : items.front();
  };

  // Polling before the clock moves lets work already posted to the context reach its wait on
  // virtual time, so that the advance can wake it.
  io.poll();
  time->advance(kTransferTick);
  io.poll();
  EXPECT_EQ(published().first, 0u) << "nothing unfinished, nothing published";

  auto t = table.enqueue("s", TransferDirection::download, "f", "/f", 100'000'000);
  table.mark_running(t->id);
  auto first = tick();
  EXPECT_EQ(first.bytes_per_sec, 0u) << "one sample gives no speed";
  EXPECT_EQ(first.eta_secs, std::nullopt);

  t->progress->done = 3'000'000;
  t->progress->total = 50;  // the total is never lowered
  auto second = tick();
  EXPECT_EQ(second.done, 3'000'000u);
  EXPECT_EQ(second.total, 100'000'000u);
  // The two samples are one tick of 0.3 s apart: 3,000,000 bytes / 0.3 s is 10,000,000 bytes per
  // second. The 97,000,000 bytes left would take 9.7 s, which is cut to 9.
  EXPECT_EQ(second.bytes_per_sec, 10'000'000u);
  EXPECT_EQ(second.eta_secs, 9u);

  // Stalled: the speed falls as the window slides, 3 s exactly still counting the first sample.
  auto previous = second.bytes_per_sec;
  // Tick i lies (i - 1) * 0.3 s after the first sample while the bytes stay at 3,000,000, so tick
  // 3 gives 5,000,000 bytes per second. At tick 11 the span is exactly 3.0 s: 1,000,000 per
  // second, and 97 s for the 97,000,000 bytes left.
  for (int i = 3; i <= 11; ++i) {
    auto now = tick();
    EXPECT_LT(now.bytes_per_sec, previous) << "tick " << i;
    previous = now.bytes_per_sec;
    if (i == 11) {
      EXPECT_EQ(now.bytes_per_sec, 1'000'000u);
      EXPECT_EQ(now.eta_secs, 97u);
    }
  }
  // The first sample is now 3.3 s old and falls out of the window. The oldest one left already had
  // 3,000,000 bytes, so nothing moved within the window; with no speed there is no estimate,
  // rather than an endless one.
  auto stalled = tick();
  EXPECT_EQ(stalled.bytes_per_sec, 0u);
  EXPECT_EQ(stalled.eta_secs, std::nullopt);

  // A jump (a resumed transfer's offset) counts as moved bytes; a pause keeps the last figures.
  t->progress->done = 6'000'000;
  // The window now opens at tick 3 with 3,000,000 bytes, so the jump adds 3,000,000 over 3 s. The
  // 94,000,000 bytes left then take 94 s.
  auto jumped = tick();
  EXPECT_EQ(jumped.bytes_per_sec, 1'000'000u);
  EXPECT_EQ(jumped.eta_secs, 94u);
  table.pause(t->id);
  EXPECT_EQ(published().first, 1u) << "a pause publishes at once";
  // Written after the pause, as by a chunk that was still under way. The record must keep the
  // 6,000,000 it showed, yet the tick still publishes, because a paused transfer counts as
  // unfinished.
  t->progress->done = 9'000'000;
  auto paused = tick();
  EXPECT_EQ(paused.state, TransferState::paused);
  EXPECT_EQ(paused.done, 6'000'000u);
  EXPECT_EQ(paused.bytes_per_sec, 1'000'000u);

  table.finish(t->id, tw::files::TransferOutcome{"/f", std::string(64, 'a'), 100'000'000, 0});
  auto [count, items] = published();
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(items.front().bytes_per_sec, 0u);
  EXPECT_EQ(items.front().eta_secs, 0u);
  time->advance(kTransferTick);
  io.poll();
  EXPECT_EQ(published().first, 0u) << "all finished: the ticker is quiet";

  // Samples less than 0.2 s apart give no speed yet (ticked by hand: this table's ticker never runs).
  auto hand_time = std::make_shared<async::VirtualTime>();
  auto by_hand_owned = std::make_unique<TransferTable>(io.get_executor(), 2, TransferTable::Publish{}, hand_time);
  auto& by_hand = *by_hand_owned;
  auto h = by_hand.enqueue("s", TransferDirection::upload, "h", "/r", 1000);
  by_hand.mark_running(h->id);
  by_hand.tick(false);
  hand_time->advance(std::chrono::milliseconds(100));
  h->progress->done = 500;
  by_hand.tick(false);
  EXPECT_EQ(by_hand.list()[0].bytes_per_sec, 0u);
  EXPECT_EQ(by_hand.list()[0].eta_secs, std::nullopt);
  hand_time->advance(std::chrono::milliseconds(200));
  by_hand.tick(false);
  // The oldest sample is 0.3 s back by now: 500 bytes / 0.3 s is 1666 after cutting the fraction.
  // The other 500 bytes need about 0.3 s, which is cut to 0.
  EXPECT_EQ(by_hand.list()[0].bytes_per_sec, 1666u);
  EXPECT_EQ(by_hand.list()[0].eta_secs, 0u);

  // The tickers end with their tables.
  owned.reset();
  by_hand_owned.reset();
  // Destroying a table does not run the context. This poll lets the coroutines end, and a sleeper
  // left on either clock afterwards would be a ticker that outlived its table.
  io.poll();
  EXPECT_EQ(time->sleepers(), 0u);
  EXPECT_EQ(hand_time->sleepers(), 0u);
}

// A long list is not copied out for every transfer that ends: while others run, the ticker shows
// the end within one tick; the end of the last one is published at once. Records are found by id
// wherever they stand, after finished ones were cleared from between them too.
TEST(TransferTable, LongListPublishesEndsByTheTicker) {
  boost::asio::io_context io;
  auto time = std::make_shared<async::VirtualTime>();
  std::vector<std::vector<TransferInfo>> published;
  auto owned = std::make_unique<TransferTable>(
      io.get_executor(), 2, [&](std::vector<TransferInfo> list) { published.push_back(std::move(list)); }, time);
  auto& table = *owned;
  // Half of n is one more than the length up to which each finish publishes, so the list stays
  // just above that limit after the clearing.
  const std::size_t n = 2 * (kPublishEachFinishUpTo + 1);  // half of them stay
  std::vector<Enqueued> queued;
  for (std::size_t i = 0; i < n; ++i) queued.push_back(*table.enqueue("s", TransferDirection::upload, "f", "/r", 1));
  // Finishing each second record and clearing them leaves gaps in the ids, so a record's place can
  // no longer be worked out from its id alone.
  for (std::size_t i = 0; i < n; i += 2) table.finish(queued[i].id, fail(FilesError::cancelled()));
  table.clear_finished();
  ASSERT_EQ(table.list().size(), n / 2);
  published.clear();

  // If the limit were 5, n would be 12 and m 3: queued[1], [3], [5] and [7] are left in front, so
  // index 3 holds queued[7], whose id is 8.
  const std::size_t m = n / 4;  // the m-th record left is queued[2m + 1]
  const auto& middle = queued[2 * m + 1];
  table.finish(middle.id, tw::files::TransferOutcome{"/r/f", std::string(64, 'a'), 1, 0});
  EXPECT_TRUE(published.empty()) << "others are unfinished: the ticker shows it";
  time->advance(kTransferTick);
  io.poll();
  ASSERT_EQ(published.size(), 1u);
  const auto& shown = published.back()[m];
  EXPECT_EQ(shown.id, middle.id);
  EXPECT_EQ(shown.state, TransferState::done);

  // None of these ends publishes while another record is unfinished. The last one does, and its
  // list must show all the ends before it too.
  for (std::size_t i = 1; i < n; i += 2)
    if (queued[i].id != middle.id) table.finish(queued[i].id, fail(FilesError::protocol("x")));
  ASSERT_EQ(published.size(), 2u) << "the last end is published at once";
  for (const auto& t : published.back()) EXPECT_NE(t.state, TransferState::queued) << t.id;
  EXPECT_EQ(table.room(), kMaxUnfinishedTransfers);
  owned.reset();
  io.poll();
  EXPECT_EQ(time->sleepers(), 0u);
}

// Workers over a real host in the same process: two run at once, a third waits its turn.
TEST(TransferWorkers, TwoAtATimeThenTheNext) {
  Peers p;
  auto table = std::make_shared<TransferTable>(p.io.get_executor());
  std::vector<Enqueued> queued;
  for (int i = 0; i < 3; ++i) {
    auto name = "f" + std::to_string(i);
    write_file(p.host / name, tw::files::test::pattern(3 * tw::files::kChunkSize, i + 1));
    auto e = table->enqueue("s", TransferDirection::download, name, p.viewer / name, 0);
    queued.push_back(*e);
    if (i < 2) table->pause(e->id);  // the first two take the permits and wait before their first chunk
    TransferJob job{table, e->id, e->flags, e->progress, p.connection, ConflictPolicy::fail, {}};
    boost::asio::co_spawn(p.io, run_download(job, p.host / name, p.viewer / name), boost::asio::detached);
  }
  auto state = [&](int i) { return table->list()[static_cast<std::size_t>(i)].state; };
  // The records were enqueued with a total of 0. A total above 0 shows that a worker has got its
  // permit and learnt the file's size.
  ASSERT_TRUE(
      p.run_until([&] { return queued[0].progress->total.load() > 0 && queued[1].progress->total.load() > 0; }));
  p.run_until([] { return false; }, std::chrono::seconds(0));
  EXPECT_EQ(state(0), TransferState::paused);
  EXPECT_EQ(state(1), TransferState::paused);
  EXPECT_EQ(state(2), TransferState::queued);
  EXPECT_EQ(queued[0].progress->done.load(), 0u);

  // The first worker finishes and passes its permit to the third, while the second keeps its own
  // although it is paused. That is why the third being done implies that the first is done too.
  table->resume(queued[0].id);
  ASSERT_TRUE(p.run_until([&] { return state(2) == TransferState::done; }));
  EXPECT_EQ(state(0), TransferState::done);
  EXPECT_EQ(state(1), TransferState::paused);

  table->cancel(queued[1].id);
  ASSERT_TRUE(p.run_until([&] { return p.harness->active() == 0; }));
  EXPECT_EQ(state(1), TransferState::cancelled);
  EXPECT_TRUE(std::filesystem::exists(p.viewer / "f1.twpart")) << "kept for a later resume";
  EXPECT_EQ(tw::files::test::read_file(p.viewer / "f2"), tw::files::test::read_file(p.host / "f2"));
}

// The only permit goes from a worker whose body throws to the next one, and the failed record ends.
TEST(TransferWorkers, AThrowingBodyEndsItsRecordAndFreesItsPermit) {
  Peers p;
  auto table = std::make_shared<TransferTable>(p.io.get_executor(), 1);
  write_file(p.host / "b", "bytes");
  auto broken = table->enqueue("s", TransferDirection::download, "a", p.viewer / "a", 0);
  auto next = table->enqueue("s", TransferDirection::download, "b", p.viewer / "b", 0);
  std::exception_ptr escaped;
  TransferJob failing{
      table, broken->id, broken->flags, broken->progress, std::make_shared<ThrowingConnection>(), ConflictPolicy::fail,
      {}};
  // The detached token would drop the exception, so a handler of its own catches it here and the
  // test can see that it was passed on.
  boost::asio::co_spawn(p.io, run_download(failing, p.host / "a", p.viewer / "a"),
                        [&](std::exception_ptr e) { escaped = e; });
  TransferJob working{table, next->id, next->flags, next->progress, p.connection, ConflictPolicy::fail, {}};
  boost::asio::co_spawn(p.io, run_download(working, p.host / "b", p.viewer / "b"), boost::asio::detached);

  ASSERT_TRUE(p.run_until([&] { return table->list()[1].state == TransferState::done; }))
      << "the second worker never got the permit";
  const auto failed = table->list()[0];
  EXPECT_EQ(failed.state, TransferState::error);
  EXPECT_EQ(failed.error, "the transfer stopped on an internal error: stream table corrupted");
  EXPECT_TRUE(escaped) << "the fault still reaches whoever spawned the worker";
  EXPECT_EQ(tw::files::test::read_file(p.viewer / "b"), "bytes");
}

// Both workers upload the same source under the same name, and the first holds the only permit
// while paused. The second is cancelled during its wait and has to notice that once the permit
// reaches it.
TEST(TransferWorkers, CancelledWhileQueuedNeverStarts) {
  Peers p;
  auto table = std::make_shared<TransferTable>(p.io.get_executor(), 1);
  write_file(p.viewer / "a", "abc");
  auto holder = table->enqueue("s", TransferDirection::upload, "a", p.host.path(), 3);
  auto waiting = table->enqueue("s", TransferDirection::upload, "a", p.host.path(), 3);
  table->pause(holder->id);
  for (auto* e : {&*holder, &*waiting}) {
    TransferJob job{table, e->id, e->flags, e->progress, p.connection, ConflictPolicy::keep_both, {}};
    boost::asio::co_spawn(p.io, run_upload(job, p.viewer / "a", p.host.path(), "a"), boost::asio::detached);
  }
  // The partial file on the host proves that the first worker has its permit and an open stream.
  // Cancelling the other one before that point would not test the wait for a permit.
  ASSERT_TRUE(
      p.run_until([&] { return holder->progress->done.load() == 0 && std::filesystem::exists(p.host / "a.twpart"); }));
  table->cancel(waiting->id);
  table->resume(holder->id);
  ASSERT_TRUE(p.run_until([&] { return table->list()[0].state == TransferState::done; }));
  // A second more of running gives a worker that wrongly went on the time to show itself before
  // the states and the stream count are checked.
  p.run_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(table->list()[1].state, TransferState::cancelled);
  EXPECT_EQ(p.connection->opened(), 1u) << "the cancelled worker never opened a stream";
  EXPECT_EQ(tw::files::test::read_file(p.host / "a"), "abc");
}

}  // namespace
}  // namespace tw::engine
