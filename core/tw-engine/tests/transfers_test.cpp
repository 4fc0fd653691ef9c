#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "../../tw-files/tests/peers.hpp"
#include "tw/engine/transfers.hpp"

namespace tw::engine {
namespace {

using tw::files::ConflictPolicy;
using tw::files::ErrorCode;
using tw::files::FilesError;
using tw::files::IoKind;
using tw::files::test::Peers;
using tw::files::test::write_file;

TEST(TransferTable, FailureTexts) {
  struct Case {
    FilesError error;
    std::string text;
  } cases[] = {
      {FilesError::io(IoKind::unexpected_eof, "early eof"), "The connection was lost. Start it again to resume where it stopped."},
      {FilesError::io(IoKind::connection_aborted, "x"), "The connection was lost. Start it again to resume where it stopped."},
      {FilesError::io(IoKind::broken_pipe, "x"), "The connection was lost. Start it again to resume where it stopped."},
      {FilesError::os(28), "No space left on device (os error 28)"},
      {FilesError::failure(ErrorCode::denied, "file access was not granted for this session"),
       "Access was refused (the other side did not allow file transfer, or the file is protected)."},
      {FilesError::failure(ErrorCode::invalid_name, "the file name is empty"), "The name is not allowed: the file name is empty"},
      {FilesError::failure(ErrorCode::exists, "too many files with that name"), "A file with that name already exists."},
      {FilesError::failure(ErrorCode::changed, "x"), "The file changed during the transfer. Try again."},
      {FilesError::failure(ErrorCode::not_found, "not found"), "not found"},
      {FilesError::failure(ErrorCode::busy, "another transfer is writing that file"), "another transfer is writing that file"},
      {FilesError::protocol("unexpected answer"), "Protocol error: unexpected answer"},
      {FilesError::integrity(), "The file did not arrive intact (checksum mismatch). Try again."},
  };
  for (auto& c : cases) EXPECT_EQ(transfer_failure_text(c.error), c.text);
}

TEST(TransferTable, StatesIdsAndLimit) {
  boost::asio::io_context io;
  std::vector<std::size_t> published;
  TransferTable table(io.get_executor(), 2, [&](std::vector<TransferInfo> list) { published.push_back(list.size()); });
  auto a = table.enqueue("s1", TransferDirection::download, "a", "/tmp/a", 10);
  auto b = table.enqueue("s2", TransferDirection::upload, "b", "/remote", 20);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(b->progress->total.load(), 20u);

  table.mark_running(a->id);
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
  table.finish(b->id, tw::files::TransferOutcome{"/remote/b", "ab", 20, 5});
  list = table.list();
  EXPECT_EQ(list[1].state, TransferState::done);
  EXPECT_EQ(list[1].done, 20u);
  EXPECT_EQ(list[1].sha256, "ab");
  EXPECT_EQ(list[1].resumed_from, 5u);
  EXPECT_EQ(list[1].eta_secs, 0u);
  table.finish(99, fail(FilesError::cancelled()));  // unknown id: nothing changes, the list is published
  EXPECT_EQ(published.size(), 5u);

  // Pause and resume touch only the states they name.
  auto c = table.enqueue("s1", TransferDirection::download, "c", "/tmp/c", 1);
  table.pause(c->id);
  EXPECT_TRUE(c->flags->paused.load());
  table.mark_running(c->id);
  EXPECT_EQ(table.list()[2].state, TransferState::paused);
  table.resume(c->id);
  EXPECT_EQ(table.list()[2].state, TransferState::running);
  EXPECT_FALSE(c->flags->paused.load());
  table.pause(a->id);
  EXPECT_EQ(table.list()[0].state, TransferState::error);

  table.cancel_session("s1");
  EXPECT_EQ(table.list()[0].state, TransferState::error);
  EXPECT_EQ(table.list()[2].state, TransferState::cancelled);

  for (std::size_t i = 0; i < kMaxUnfinishedTransfers; ++i)
    ASSERT_TRUE(table.enqueue("s3", TransferDirection::upload, "n", "/r", 1)) << i;
  EXPECT_FALSE(table.enqueue("s3", TransferDirection::upload, "n", "/r", 1));
  table.cancel(4);
  auto next = table.enqueue("s3", TransferDirection::upload, "n", "/r", 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 5004u) << "a refused enqueue takes no id";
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
  ASSERT_TRUE(p.run_until([&] { return queued[0].progress->total.load() > 0 && queued[1].progress->total.load() > 0; }));
  p.run_until([] { return false; }, std::chrono::seconds(0));
  EXPECT_EQ(state(0), TransferState::paused);
  EXPECT_EQ(state(1), TransferState::paused);
  EXPECT_EQ(state(2), TransferState::queued);
  EXPECT_EQ(queued[0].progress->done.load(), 0u);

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
  ASSERT_TRUE(p.run_until([&] { return holder->progress->done.load() == 0 && std::filesystem::exists(p.host / "a.twpart"); }));
  table->cancel(waiting->id);
  table->resume(holder->id);
  ASSERT_TRUE(p.run_until([&] { return table->list()[0].state == TransferState::done; }));
  p.run_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(table->list()[1].state, TransferState::cancelled);
  EXPECT_EQ(p.connection->opened(), 1u) << "the cancelled worker never opened a stream";
  EXPECT_EQ(tw::files::test::read_file(p.host / "a"), "abc");
}

}  // namespace
}  // namespace tw::engine
