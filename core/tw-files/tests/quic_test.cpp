// The same client and server over a real QUIC connection on loopback.

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "quic_peers.hpp"
#include "test_util.hpp"

namespace tw::files {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Gives each test fresh folders for both sides. The `QuicPeers` is a local of the test body, so it
// is destroyed, and its transfers have ended or timed out, before these folders are removed.
struct QuicFiles : ::testing::Test {
  TempDir host_dir, viewer_dir;
  ServerConfig config() {
    ServerConfig c;
    c.data_dir = host_dir / "data";
    return c;
  }
};

TEST_F(QuicFiles, BrowseDownloadAndUpload) {
  test::QuicPeers q(config());
  // The extra 777 bytes make the last chunk a partial one.
  auto content = test::pattern(5 * kChunkSize + 777, 21);
  write_file(host_dir / "big.bin", content);
  std::filesystem::create_directories(host_dir / "data/secure");

  auto listing = q.viewer.call([&] { return remote_list(*q.connection, host_dir.path()); });
  ASSERT_TRUE(listing) << files_error_text(listing.error());
  // The two entries are the "data" folder, sorted first, and big.bin at index 1.
  ASSERT_EQ(listing->entries.size(), 2u);
  EXPECT_EQ(listing->entries[1].name, "big.bin");
  // The folder exists, so the answer must be a refusal and not "not found".
  auto secure = q.viewer.call([&] { return remote_list(*q.connection, host_dir / "data/secure"); });
  ASSERT_FALSE(secure);
  EXPECT_EQ(secure.error().code(), ErrorCode::denied);

  TransferProgress progress;
  TransferFlags flags;
  auto down = q.viewer.call([&] {
    return download_file(*q.connection, host_dir / "big.bin", viewer_dir / "big.bin", ConflictPolicy::fail, progress,
                         flags);
  });
  ASSERT_TRUE(down) << files_error_text(down.error());
  EXPECT_EQ(read_file(viewer_dir / "big.bin"), content);

  // The downloaded copy goes back to the folder that still holds the original, so `keep_both` must
  // pick the next free name, "big (1).bin". Equal hashes and contents then confirm both
  // directions.
  auto up = q.viewer.call([&] {
    return upload_file(*q.connection, viewer_dir / "big.bin", host_dir.path(), "big.bin", ConflictPolicy::keep_both,
                       progress, flags);
  });
  ASSERT_TRUE(up) << files_error_text(up.error());
  EXPECT_EQ(up->path, host_dir / "big (1).bin");
  EXPECT_EQ(up->sha256, down->sha256);
  EXPECT_EQ(read_file(host_dir / "big (1).bin"), content);
}

// A connection lost in the middle of a transfer; a new connection resumes where the bytes stopped.
TEST_F(QuicFiles, ResumeAfterLostConnectionBothWays) {
  test::QuicPeers q(config());
  auto content = test::pattern(40 * kChunkSize, 33);
  write_file(host_dir / "down.bin", content);
  write_file(viewer_dir / "up.bin", content);

  for (bool download : {true, false}) {
    TransferProgress progress;
    TransferFlags flags;
    flags.paused = true;  // hold the transfer at its first chunk, then let it run and cut it
    // Captures by reference and reads `q.connection` at each call, so the same lambda serves the
    // first attempt and, after `connect`, the retry on the new connection.
    auto run = [&]() {
      return download ? download_file(*q.connection, host_dir / "down.bin", viewer_dir / "down.bin",
                                      ConflictPolicy::fail, progress, flags)
                      : upload_file(*q.connection, viewer_dir / "up.bin", host_dir.path(), "up.bin",
                                    ConflictPolicy::fail, progress, flags);
    };
    // Spawned instead of run through `call`, which would block this thread until the transfer
    // ended and leave nobody to cut it.
    auto pending = boost::asio::co_spawn(q.viewer.io, run(), boost::asio::use_future);
    // Stops when the condition holds, the transfer ends or 30 seconds pass; the 1 ms wait on the
    // future also paces the polling.
    auto wait_for = [&](auto done) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline) {
      }
    };
    wait_for([&] { return progress.total.load() > 0; });
    flags.paused = false;
    // Cutting after 10 of 40 chunks leaves both something to resume from and plenty still to send.
    wait_for([&] { return progress.done.load() >= 10 * kChunkSize; });
    q.drop_connection();
    auto first = pending.get();
    if (first) {
      ADD_FAILURE() << "the transfer finished before the cut";
      continue;
    }
    EXPECT_EQ(first.error().kind(), FilesError::Kind::io) << files_error_text(first.error());

    // The host notices the lost connection and lets go of its partial file before the retry.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (q.harness->active() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    q.connect();
    auto second = q.viewer.call(run);
    ASSERT_TRUE(second) << files_error_text(second.error());
    // Above zero shows that the retry did not start over, and below the full size that it still
    // had bytes to move. Comparing the whole file then checks the seam between the two attempts.
    EXPECT_GT(second->resumed_from, 0u);
    EXPECT_LT(second->resumed_from, content.size());
    EXPECT_EQ(read_file(download ? viewer_dir / "down.bin" : host_dir / "up.bin"), content);
  }
}

}  // namespace
}  // namespace tw::files
