// Transfers started as the file screen starts them, between a viewer and a host joined by a real
// QUIC connection on loopback, on real files on both sides.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../../tw-files/tests/quic_peers.hpp"
#include "../../tw-files/tests/test_util.hpp"
#include "events/event_log.hpp"
#include "transfers/file_commands.hpp"
#include "transfers/transfers.hpp"
#include "tw/common/testing/temp_dir.hpp"
#include "tw/engine/events.hpp"
#include "tw/session/viewer.hpp"

namespace tw::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::write_file;
using files::test::pattern;
using files::test::read_file;
using files::test::TempDir;
using Ids = std::vector<std::uint64_t>;

// Compared word for word with the error of a transfer whose connection went away.
const std::string kLost = "The connection was lost. Start it again to resume where it stopped.";

// A viewer and a host with a temporary folder each, joined by QUIC, and the viewer's transfer
// table. Commands run on the viewer's thread through q->viewer.call, while the test's own thread
// polls the table. The folders are declared first so that they are removed last, after the
// connection and the tasks that use their files.
struct TransferPeers {
  TempDir host, viewer;
  std::unique_ptr<files::test::QuicPeers> q;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<TransferTable> table;
  bool files_allowed = true;

  TransferPeers() {
    files::ServerConfig config;
    config.data_dir = host / "data";
    q = std::make_unique<files::test::QuicPeers>(config);
    // At most two transfers run at once; the pause test counts on the third having to wait. The
    // table works on the viewer's executor, so it has to go before `q`.
    table = std::make_shared<TransferTable>(q->viewer.io.get_executor(), 2, publish_to(events));
  }
  ~TransferPeers() {
    std::set<std::string> sessions;
    // The session names are collected first so that each is cancelled once. Reading them from the
    // table also covers entries a test queued under another name, even when a failed assertion
    // made it return early.
    for (auto& t : table->list()) sessions.insert(t.session);
    for (auto& s : sessions) table->cancel_session(s);
    // The result is dropped here because the check on the table's use count reports a task that
    // hangs.
    settle();
    // Each transfer's task holds the table until it ends, and a cancelled one may still wait on
    // a file write in the blocking pool, which answers on the viewer's thread: that thread goes
    // only after the tasks.
    EXPECT_TRUE(wait_until([&] { return table.use_count() == 1; })) << "a transfer's task did not end";
    // The ticker ends with the table, on the viewer's thread.
    q->viewer.call([&]() -> boost::asio::awaitable<void> {
      table.reset();
      co_return;
    });
    // Last, because the table and its tasks run on the I/O context that `q` owns.
    q.reset();
  }

  /// The session's connection as the engine wraps it.
  std::shared_ptr<files::FilesConnection> connection() {
    // The aliasing constructor points at the inner connection but shares ownership of
    // q->connection, so the wrapper keeps that object alive even after `q` lets go of it.
    return session::files_connection(
        std::shared_ptr<transport::Connection>(q->connection, &q->connection->connection()));
  }
  Result<FilesSession> session() { return FilesSession{"s1", files_allowed, connection()}; }

  Result<Ids> start(std::string direction, std::string source, std::string target, std::string conflict = "keep_both") {
    // The lambda refers to this function's parameters. That works because call comes back only
    // with the coroutine's result, while they still exist.
    return q->viewer.call([&] { return start_transfers(table, session(), direction, source, target, conflict); });
  }

  /// Starts, then runs `then` on the ids before any worker has run.
  Result<Ids> start_then(std::string direction, std::string source, std::string target,
                         const std::function<void(const Ids&)>& then) {
    return q->viewer.call([&]() -> boost::asio::awaitable<Result<Ids>> {
      auto ids = co_await start_transfers(table, session(), direction, source, target, "fail");
      // Nothing is awaited between the start and this call, so the new workers, which need this
      // same thread, cannot get in between. Pausing or cancelling here reaches the transfers
      // before their first step.
      if (ids) then(*ids);
      co_return ids;
    });
  }

  TransferInfo info(std::uint64_t id) {
    for (auto& t : table->list())
      if (t.id == id) return t;
    // An unknown id fails the test but still returns a blank entry, so the caller's later checks
    // go on with default values.
    ADD_FAILURE() << "no transfer " << id;
    return {};
  }

  // Polls from the test's thread. Called on the viewer's thread it would block the very work it
  // waits for. The condition is tested before the deadline, so one that has just become true still
  // counts.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  /// Waits until no transfer is queued, running or paused.
  bool settle() {
    // An empty table counts as settled. A paused transfer does not: a test that pauses one must
    // resume or cancel it, or this waits out the full limit and returns false.
    return wait_until([&] {
      auto list = table->list();
      return std::none_of(list.begin(), list.end(), [](const TransferInfo& t) {
        return t.state == TransferState::queued || t.state == TransferState::running ||
               t.state == TransferState::paused;
      });
    });
  }

  // In the table's order, which the upload tests use to check the order of queueing.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& t : table->list()) out.push_back(t.name);
    return out;
  }
};

// Success gives an empty string, so comparing with an expected error text also fails when the
// command went through.
std::string error_of(const Result<Ids>& r) { return r ? "" : r.error().text(); }

// Looks at every transfer in the table, including those of earlier commands in the same test. A
// SHA-256 is 32 bytes, so its hexadecimal text has 64 digits. The assertion on settling leaves
// only this helper, not the test that called it.
void expect_all_done(TransferPeers& p) {
  ASSERT_TRUE(p.settle());
  for (auto& t : p.table->list()) {
    EXPECT_EQ(t.state, TransferState::done) << t.name << ": " << t.error.value_or("");
    EXPECT_EQ(t.sha256.value_or("").size(), 64u) << t.name;
  }
}

TEST(TransferStart, FolderDownloadWithNestedFolders) {
  TransferPeers p;
  write_file(p.host / "photos/0.jpg", pattern(1000, 1));
  // Three full chunks and five bytes over, so the last chunk is a short one; the next file is
  // empty and has no chunk at all.
  write_file(p.host / "photos/a/1.jpg", pattern(3 * files::kChunkSize + 5, 2));
  write_file(p.host / "photos/b/2.jpg", "");
  write_file(p.host / "photos/b/c/3.bin", pattern(77, 3));
  write_file(p.host / "photos/CON", "skipped: the name rules refuse it");
  fs::create_directories(p.host / "photos/empty/deeper");

  auto ids = p.start("download", p.host / "photos", p.viewer.path());
  ASSERT_TRUE(ids) << error_of(ids);
  // Five files were written, but CON is left out of the walk without failing the folder.
  EXPECT_EQ(ids->size(), 4u);
  expect_all_done(p);
  for (auto name : {"0.jpg", "a/1.jpg", "b/2.jpg", "b/c/3.bin"})
    EXPECT_EQ(read_file(p.viewer / ("photos/" + std::string(name))),
              read_file(p.host / ("photos/" + std::string(name))))
        << name;
  EXPECT_TRUE(fs::is_directory(p.viewer / "photos/empty/deeper")) << "folders are made even without files";
  EXPECT_FALSE(fs::exists(p.viewer / "photos/CON"));
  auto list = p.table->list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].direction, TransferDirection::download);
  EXPECT_EQ(list[0].session, "s1");
  std::set<std::string> targets;
  for (auto& t : list) targets.insert(t.target);
  // A download's target is the full path of the local file. An upload's target is the remote
  // folder, as the upload test shows.
  EXPECT_TRUE(targets.contains(p.viewer / "photos/b/c/3.bin"));

  // A single file; its name breaking the rules fails the whole command.
  auto one = p.start("download", p.host / "photos/a/1.jpg", p.viewer.path());
  ASSERT_TRUE(one) << error_of(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(error_of(p.start("download", p.host / "photos/CON", p.viewer.path())),
            "the other side named it badly: the file name is reserved by Windows");
  EXPECT_EQ(error_of(p.start("download", p.host / "nothing", p.viewer.path())), "not found");
  // The two refused commands must have queued nothing: an entry of theirs that failed would show
  // up here.
  expect_all_done(p);
  EXPECT_EQ(read_file(p.viewer / "1.jpg"), read_file(p.host / "photos/a/1.jpg"));
}

TEST(TransferStart, FolderUploadWithNestedFolders) {
  TransferPeers p;
  write_file(p.viewer / "photos/b/2.jpg", pattern(2 * files::kChunkSize, 4));
  write_file(p.viewer / "photos/a/1.jpg", pattern(10, 5));
  write_file(p.viewer / "photos/0.jpg", pattern(20, 6));
  write_file(p.viewer / "photos/a/deep/er/3.txt", "three");
  fs::create_directories(p.viewer / "photos/empty");

  auto ids = p.start("upload", p.viewer / "photos", p.host.path());
  ASSERT_TRUE(ids) << error_of(ids);
  EXPECT_EQ(ids->size(), 4u);
  // The sort key is the path below the folder: "0.jpg", "a/1.jpg", "a/deep/er/3.txt", "b/2.jpg".
  // Sorting by the bare name would put 2.jpg before 3.txt.
  EXPECT_EQ(p.names(), (std::vector<std::string>{"0.jpg", "1.jpg", "3.txt", "2.jpg"})) << "queued by relative path";
  expect_all_done(p);
  for (auto name : {"0.jpg", "a/1.jpg", "b/2.jpg", "a/deep/er/3.txt"})
    EXPECT_EQ(read_file(p.host / ("photos/" + std::string(name))),
              read_file(p.viewer / ("photos/" + std::string(name))))
        << name;
  EXPECT_FALSE(fs::exists(p.host / "photos/empty")) << "only folders holding files are made there";
  ASSERT_EQ(p.table->list().size(), 4u);
  // Entry 2 is 3.txt; its target is the folder it goes into, without the file's own name.
  EXPECT_EQ(p.table->list()[2].target, p.host / "photos/a/deep/er");

  write_file(p.viewer / "single.txt", "one");
  auto single = p.start("upload", p.viewer / "single.txt", p.host.path());
  ASSERT_TRUE(single) << error_of(single);
  expect_all_done(p);
  EXPECT_EQ(read_file(p.host / "single.txt"), "one");
  EXPECT_EQ(error_of(p.start("upload", p.viewer / "missing", p.host.path())), "No such file or directory (os error 2)");
  // The root has no last part that could name the folder on the other side.
  EXPECT_EQ(error_of(p.start("upload", "/", p.host.path())), "bad folder name");
}

// A symbolic link is sent as nothing: not the file it names, and never the folder above it, so a
// link back up the tree cannot make the walk go round.
TEST(TransferStart, UploadSkipsLinksAndTheirLoops) {
  TransferPeers p;
  write_file(p.viewer / "up/a.txt", "a");
  write_file(p.viewer / "up/sub/b.txt", "b");
  // Relative to up/sub, ".." is up itself, so a walk that followed it would come back to sub and
  // to this link again. The next link makes the same loop with an absolute path.
  fs::create_directory_symlink("..", p.viewer / "up/sub/loop");
  fs::create_directory_symlink(p.viewer / "up", p.viewer / "up/sub/again");
  fs::create_symlink(p.viewer / "up/a.txt", p.viewer / "up/link.txt");

  auto ids = p.start("upload", p.viewer / "up", p.host.path());
  ASSERT_TRUE(ids) << error_of(ids);
  // A followed link would add link.txt or list a.txt a second time.
  EXPECT_EQ(p.names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  expect_all_done(p);
  EXPECT_EQ(read_file(p.host / "up/sub/b.txt"), "b");
  EXPECT_FALSE(fs::exists(p.host / "up/link.txt"));
  EXPECT_FALSE(fs::exists(p.host / "up/sub/loop"));
}

// A local name that is not valid UTF-8 is shown with U+FFFD, and the file sent is the one the walk
// found, not one whose name is the replacement text.
TEST(TransferStart, UploadKeepsTheBytesOfANameThatIsNotUtf8) {
  TransferPeers p;
  // A lone 0xE9 byte before '.' is not valid UTF-8, yet it is a legal file name here, where names
  // are plain bytes.
  write_file(p.viewer / "up/caf\xE9.txt", "the listed file");
  write_file(p.viewer / "up/x/\xFF", "in a folder");
  auto ids = p.start("upload", p.viewer / "up", p.host.path());
  ASSERT_TRUE(ids) << error_of(ids);
  expect_all_done(p);
  EXPECT_EQ(p.names(), (std::vector<std::string>{"caf\uFFFD.txt", "\uFFFD"}));
  // The host gets the replacement name, since the name travels as text. The content proves that
  // the local file was opened by its original bytes.
  EXPECT_EQ(read_file(p.host / "up/caf\uFFFD.txt"), "the listed file");
  EXPECT_EQ(read_file(p.host / "up/x/\uFFFD"), "in a folder");
}

TEST(TransferStart, ConflictWords) {
  struct Case {
    std::string direction, word;
    TransferState state;
    std::string at_name, numbered;  // what the existing name and "name (1).txt" hold afterwards
    std::optional<std::string> error;
  } cases[] = {
      {"upload", "fail", TransferState::error, "old", "", "A file with that name already exists."},
      {"upload", "overwrite", TransferState::done, "new", "", std::nullopt},
      {"upload", "keep_both", TransferState::done, "old", "new", std::nullopt},
      {"upload", "Overwrite", TransferState::done, "old", "new", std::nullopt},
      {"download", "fail", TransferState::error, "old", "", "A file with that name already exists."},
      {"download", "overwrite", TransferState::done, "new", "", std::nullopt},
      {"download", "", TransferState::done, "old", "new", std::nullopt},
      {"download", "skip", TransferState::done, "old", "new", std::nullopt},
  };
  TransferPeers p;
  // Gives each case a source folder of its own, away from the target's top folder, where the old
  // file of the same name is placed.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = c.direction + "-" + c.word + ".txt";
    const std::string numbered = c.direction + "-" + c.word + " (1).txt";
    const TempDir& from = c.direction == "upload" ? p.viewer : p.host;
    const TempDir& to = c.direction == "upload" ? p.host : p.viewer;
    write_file(from / ("src" + std::to_string(n) + "/" + name), "new");
    write_file(to / name, "old");
    // `n` moves on only here, after the source was written under the same number, so both lines
    // name the same folder.
    auto ids = p.start(c.direction, from / ("src" + std::to_string(n++) + "/" + name), to.path(), c.word);
    ASSERT_TRUE(ids && ids->size() == 1) << c.direction << " " << c.word << ": " << error_of(ids);
    ASSERT_TRUE(p.settle());
    auto t = p.info(ids->front());
    EXPECT_EQ(t.state, c.state) << c.direction << " " << c.word;
    EXPECT_EQ(t.error, c.error) << c.direction << " " << c.word;
    EXPECT_EQ(read_file(to / name), c.at_name) << c.direction << " " << c.word;
    // Where no numbered copy is expected, reading that name must give an empty string.
    EXPECT_EQ(read_file(to / numbered), c.numbered) << c.direction << " " << c.word;
  }
}

TEST(TransferStart, PauseResumeAndCancel) {
  TransferPeers p;
  for (int i = 0; i < 3; ++i)
    write_file(p.host / ("big/f" + std::to_string(i)), pattern(12 * files::kChunkSize, i + 7));
  // All three are paused before a worker has run, so none can send a chunk before the checks
  // below, however fast the machine is.
  auto ids = p.start_then("download", p.host / "big", p.viewer.path(), [&](const Ids& ids) {
    for (auto id : ids) p.table->pause(id);
  });
  ASSERT_TRUE(ids && ids->size() == 3) << error_of(ids);
  // The data collects under this name until the transfer is complete, so the final name does not
  // appear for an unfinished file.
  auto part = [&](int i) { return p.viewer / ("big/f" + std::to_string(i) + ".twpart"); };

  // Two workers take the slots and stop before their first chunk; the third waits for a slot.
  ASSERT_TRUE(p.wait_until([&] { return fs::exists(part(0)) && fs::exists(part(1)); }));
  for (auto id : *ids) EXPECT_EQ(p.info(id).state, TransferState::paused);
  EXPECT_EQ(fs::file_size(part(0)), 0u);
  EXPECT_EQ(fs::file_size(part(1)), 0u);
  EXPECT_FALSE(fs::exists(part(2)));

  // Cancelling gives up one of the two slots. The state changes at once, which is why the next
  // line checks it without waiting.
  p.table->cancel((*ids)[1]);
  EXPECT_EQ(p.info((*ids)[1]).state, TransferState::cancelled);
  p.table->resume((*ids)[0]);
  p.table->resume((*ids)[2]);
  ASSERT_TRUE(p.settle());
  EXPECT_EQ(p.info((*ids)[0]).state, TransferState::done);
  EXPECT_EQ(p.info((*ids)[1]).state, TransferState::cancelled);
  // Cancelling is the user's choice and not a failure, so no error text is set.
  EXPECT_EQ(p.info((*ids)[1]).error, std::nullopt);
  EXPECT_EQ(p.info((*ids)[2]).state, TransferState::done);
  EXPECT_EQ(read_file(p.viewer / "big/f0"), read_file(p.host / "big/f0"));
  EXPECT_EQ(read_file(p.viewer / "big/f2"), read_file(p.host / "big/f2"));
  EXPECT_FALSE(fs::exists(p.viewer / "big/f1"));
  EXPECT_TRUE(fs::exists(part(1))) << "kept for a later resume";

  // Finished transfers stay as they are; clearing drops them.
  p.table->pause((*ids)[0]);
  // Pausing comes too late for a finished transfer. Were its state to change, clear_finished below
  // would not drop it.
  EXPECT_EQ(p.info((*ids)[0]).state, TransferState::done);
  p.table->clear_finished();
  EXPECT_TRUE(p.table->list().empty());
}

// The session ends while its transfers run: the connection goes, then the clean-up cancels what is
// left. Every transfer ends as cancelled or with the lost-connection text, none hangs.
TEST(TransferStart, SessionThatEndsMidTransfer) {
  TransferPeers p;
  for (int i = 0; i < 4; ++i)
    write_file(p.host / ("big/f" + std::to_string(i)), pattern(64 * files::kChunkSize, i + 1));
  auto ids = p.start("download", p.host / "big", p.viewer.path());
  ASSERT_TRUE(ids && ids->size() == 4) << error_of(ids);
  ASSERT_TRUE(p.wait_until([&] {
    // The list is a copy taken before the tick, so anything the tick changes is seen on the next
    // poll.
    auto list = p.table->list();
    p.table->tick(false);
    return std::any_of(list.begin(), list.end(), [](auto& t) { return t.done >= files::kChunkSize; });
  }));
  // The order is that of a real loss: a running transfer may notice the dead connection before the
  // cancel reaches it. Which comes first is open, so either end state is accepted below.
  p.q->drop_connection();
  p.table->cancel_session("s1");
  ASSERT_TRUE(p.settle());
  for (auto& t : p.table->list()) {
    if (t.state == TransferState::error) EXPECT_EQ(t.error, kLost) << t.name;
    else EXPECT_EQ(t.state, TransferState::cancelled) << t.name;
    // Shows that the session really ended in the middle: no transfer had all its bytes.
    EXPECT_LT(t.done, t.total) << t.name;
  }
}

TEST(TransferStart, ChecksAndTheirTexts) {
  TransferPeers p;
  write_file(p.viewer / "a.txt", "a");
  write_file(p.host / "odd:name/x", "x");
  struct Case {
    std::string label;
    Result<FilesSession> session;
    std::string direction, source, conflict;
    std::string error;
  } cases[] = {
      {"unknown session", fail(std::string("no such session")), "sideways", p.viewer / "a.txt", "fail",
       "no such session"},
      {"files not granted", FilesSession{"s1", false, p.connection()}, "Upload", p.viewer / "a.txt", "fail",
       "the other side did not allow file transfer in this session"},
      {"direction case", FilesSession{"s1", true, p.connection()}, "Upload", p.viewer / "a.txt", "fail",
       "direction must be upload or download"},
      {"remote name", FilesSession{"s1", true, p.connection()}, "download", p.host / "odd:name", "fail",
       "the other side named it badly: the file name contains characters that are not allowed"},
  };
  for (auto& c : cases) {
    auto r = p.q->viewer.call(
        [&] { return start_transfers(p.table, c.session, c.direction, c.source, p.host.path(), c.conflict); });
    EXPECT_EQ(error_of(r), c.error) << c.label;
  }
  // A command refused by any of these checks must not leave an entry in the table.
  EXPECT_TRUE(p.table->list().empty());

  // Both separators count, because the other PC may use either, and those at the end are skipped
  // first: "\\\\server\\share\\" gives "share". A drive alone stays "D:", and a path of separators
  // alone gives an empty name.
  struct Name {
    std::string source, name;
  } names[] = {{"C:\\Users\\me\\report.pdf", "report.pdf"},
               {"/home/me/", "me"},
               {"D:", "D:"},
               {"//", ""},
               {"\\\\server\\share\\", "share"},
               {"relative", "relative"},
               {"a/b\\c", "c"}};
  for (auto& n : names) EXPECT_EQ(remote_last_name(n.source), n.name) << n.source;
}

// The table holds at most 5000 unfinished transfers. A single file beyond that is left out quietly;
// a folder that does not fit fails before anything starts.
TEST(TransferStart, TheTablesLimit) {
  TransferPeers p;
  write_file(p.viewer / "one.txt", "1");
  for (auto name : {"a", "b", "c"}) {
    write_file(p.viewer / ("three/" + std::string(name)), name);
    write_file(p.host / ("three/" + std::string(name)), name);
  }
  // Fills the table to 5000 - 2 = 4998 directly, without start_transfers, so that two places are
  // left.
  for (std::size_t i = 0; i < kMaxUnfinishedTransfers - 2; ++i)
    ASSERT_TRUE(p.table->enqueue("held", TransferDirection::upload, "n", "/r", 1));

  // 4998 + 3 = 5001, one too many. The count is checked before any remote folder is made, as the
  // next line shows.
  EXPECT_EQ(error_of(p.start("upload", p.viewer / "three", p.host / "dest")), std::string(kTooManyFiles));
  EXPECT_FALSE(fs::exists(p.host / "dest/three")) << "nothing made on the other PC";
  EXPECT_EQ(error_of(p.start("download", p.host / "three", p.viewer / "dest")), std::string(kTooManyFiles));
  // Neither refused folder may have queued the two files that would still have fitted.
  EXPECT_EQ(p.table->list().size(), kMaxUnfinishedTransfers - 2);

  auto fits = p.start("upload", p.viewer / "one.txt", p.host.path());
  ASSERT_TRUE(fits && fits->size() == 1);
  p.table->enqueue("held", TransferDirection::upload, "n", "/r", 1);
  auto left_out = p.start("upload", p.viewer / "one.txt", p.host.path());
  ASSERT_TRUE(left_out) << error_of(left_out);
  EXPECT_TRUE(left_out->empty());
  p.table->cancel_session("held");
}

// A remote tree of 5000 files queues them all; one more fails and queues none.
TEST(TransferStart, DownloadOfAFolderWithTooManyFiles) {
  TransferPeers p;
  // Files 0 to 2999 go into tree/a and 3000 to 4999 into tree/b/c, so the total has to be counted
  // across folders and depths, not within one listing.
  for (int i = 0; i < 5000; ++i)
    write_file(p.host / ("tree/" + std::string(i < 3000 ? "a/" : "b/c/") + std::to_string(i)), "");
  // Cancelled before any worker runs: the test is about the count, and fetching 5000 files would
  // only take time.
  auto all =
      p.start_then("download", p.host / "tree", p.viewer / "all", [&](const Ids&) { p.table->cancel_session("s1"); });
  ASSERT_TRUE(all) << error_of(all);
  EXPECT_EQ(all->size(), 5000u);
  ASSERT_TRUE(p.settle());
  // Empties the table, so that the next refusal can come only from the tree's own 5001 files and
  // not from entries left over.
  p.table->clear_finished();

  write_file(p.host / "tree/b/one-more", "");
  EXPECT_EQ(error_of(p.start("download", p.host / "tree", p.viewer / "none")), std::string(kTooManyFiles));
  EXPECT_TRUE(p.table->list().empty());
  // The download makes its folders while it walks the remote tree, unlike the upload, which makes
  // nothing when the files do not fit.
  EXPECT_TRUE(fs::is_directory(p.viewer / "none/tree/a")) << "folders made before the count ran out stay";
}

// Browsing: the other PC's listings arrive as its own listing routine made them, the same as a
// local listing of the same folder (cap, order, hidden partial files, error texts).
TEST(FileBrowsing, RemoteListingsAreTheHostsOwn) {
  TransferPeers p;
  for (auto name : {"b", "A", "_under", "Zebra", "\u00C4pfel", "report2", "report", "CON", "x.twpart", "x.twpart.meta"})
    write_file(p.host / ("mixed/" + std::string(name)), "12");
  fs::create_directories(p.host / "mixed/zfolder");
  // One more than a listing may hold, so the cut and its flag both show.
  for (int i = 0; i < 5001; ++i) write_file(p.host / ("many/" + std::to_string(i)), "");

  auto remote = [&](std::string path) { return p.q->viewer.call([&] { return files_list(p.session(), path); }); };
  auto local = [&](std::string path) { return p.q->viewer.call([&] { return local_list(path); }); };

  auto mixed = remote(p.host / "mixed");
  ASSERT_TRUE(mixed) << mixed.error().text();
  std::vector<std::string> names;
  for (auto& e : mixed->entries) names.push_back(e.name);
  // Folders come first, then files without regard to case. "_" (0x5F) sorts before "a" (0x61) but
  // after "Z" (0x5A), so "_under" ahead of "A" shows that lower-case forms are compared. The two
  // partial files are hidden, while CON is listed although a transfer would refuse it.
  EXPECT_EQ(names, (std::vector<std::string>{"zfolder", "_under", "A", "b", "CON", "report", "report2", "Zebra",
                                             "\u00C4pfel"}));
  EXPECT_EQ(mixed->parent, p.host.path());
  // Compares whole listings, so the fields not checked by name above have to survive the
  // connection too.
  EXPECT_EQ(*mixed, *local(p.host / "mixed"));

  auto many = remote(p.host / "many");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->entries.size(), 5000u);
  EXPECT_TRUE(many->truncated);
  EXPECT_EQ(*many, *local(p.host / "many"));

  for (auto [path, text] : {std::pair<std::string, std::string>{p.host / "missing", "that folder does not exist"},
                            {p.host / "mixed/b", "that is not a folder"}}) {
    auto r = remote(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), text);
    // The host's error text must arrive unchanged, so the user reads the same words for either
    // side.
    EXPECT_EQ(local(path).error().text(), text);
  }

  auto roots = p.q->viewer.call([&] { return files_roots(p.session()); });
  ASSERT_TRUE(roots) << roots.error().text();
  // Both peers run on this machine, so the host's roots must equal the local ones.
  EXPECT_EQ(*roots, local_roots());
  // A failed session lookup is answered with its own text, as in start_transfers.
  EXPECT_EQ(p.q->viewer.call([&] { return files_roots(fail(std::string("no such session"))); }).error().text(),
            "no such session");
}

}  // namespace
}  // namespace tw::engine
