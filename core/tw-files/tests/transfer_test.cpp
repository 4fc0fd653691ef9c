// Downloads and uploads between a viewer and a host: resumes, conflicts, changes and refusals.

#include <unistd.h>
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "peers.hpp"
#include "tw/files/names.hpp"

namespace tw::files {
namespace {

using test::exists;
using test::Peers;
using test::read_file;
using test::write_file;
using testing::PipeOptions;

// Three full chunks plus 12345 bytes, so a transfer of this size spans several chunks and a cut
// can fall inside the run as well as on a chunk boundary.
constexpr std::size_t kSize = 3 * kChunkSize + 12345;

// Cuts the host-to-viewer side of stream `index` after `bytes` bytes.
auto cut_download(std::size_t index, std::uint64_t bytes) {
  // Copies `index` and `bytes`, because the closure stays in `Peers::shaper` after this call has
  // returned. Streams other than `index` get default options and run uncut.
  return [=](std::size_t i) {
    std::pair<PipeOptions, PipeOptions> s;
    if (i == index) s.second.cut_after = bytes;
    return s;
  };
}

// The frame in front of the raw run of a download: 4 length bytes and the body.
std::uint64_t start_frame(std::uint64_t size, std::uint64_t modified, std::uint64_t offset) {
  // Pass the values the host will really send: the serialised length may change with them, and a
  // cut computed from other values would miss the intended byte.
  return 4 + serialize_response(resp::DownloadStart{size, modified, offset}).size();
}

// With one byte per read in both directions, frame lengths, frame bodies and raw bytes all arrive
// split at each possible point, so reading code that expects a whole piece at once fails here.
TEST(Download, FreshByteAtATime) {
  Peers p;
  auto content = test::pattern(70'000);
  write_file(p.host / "a.bin", content);
  // The index is ignored, so the stat that the download makes first is split up in the same way as
  // the download stream itself.
  p.shaper = [](std::size_t) {
    std::pair<PipeOptions, PipeOptions> s;
    s.first.max_read = 1;
    s.second.max_read = 1;
    return s;
  };
  auto r = p.run(
      download_file(*p.connection, p.host / "a.bin", p.viewer / "a.bin", ConflictPolicy::fail, p.progress, p.flags));
  ASSERT_TRUE(r) << files_error_text(r.error());
  EXPECT_EQ(read_file(p.viewer / "a.bin"), content);
  EXPECT_EQ(r->path, p.viewer / "a.bin");
  EXPECT_EQ(r->total, content.size());
  EXPECT_EQ(r->resumed_from, 0u);
  // The digest is reported as hex text: 32 bytes make 64 characters.
  EXPECT_EQ(r->sha256.size(), 64u);
  EXPECT_EQ(p.progress.done.load(), content.size());
  EXPECT_FALSE(exists(p.viewer / "a.bin.twpart"));
  EXPECT_FALSE(exists(p.viewer / "a.bin.twpart.meta"));
}

// A cut anywhere in the raw run leaves a partial file that the next attempt resumes.
TEST(Download, ResumesAfterCutAtSeveralOffsets) {
  auto content = test::pattern(kSize, 7);
  // The kept sizes cover a cut right after the start frame (0), just inside the run (1), on a
  // chunk boundary, and one byte short. With `kSize` all bytes arrive but the frame that should
  // follow them is lost, so the download still fails and the retry has no file bytes left to
  // fetch.
  for (std::uint64_t kept : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{kChunkSize}, std::uint64_t{kSize - 1},
                             std::uint64_t{kSize}}) {
    Peers p;
    write_file(p.host / "a.bin", content);
    // The modification time is needed before the cut can be placed, since it is part of the start
    // frame whose length is added to `kept`.
    auto stat = p.run(remote_stat(*p.connection, p.host / "a.bin"));
    // Stream 0 is this test's stat; the download's own stat is stream 1, the download stream 2.
    p.shaper = cut_download(2, start_frame(kSize, stat->modified, 0) + kept);
    auto first = p.run(
        download_file(*p.connection, p.host / "a.bin", p.viewer / "a.bin", ConflictPolicy::fail, p.progress, p.flags));
    ASSERT_FALSE(first) << kept;
    EXPECT_EQ(first.error().io_kind(), IoKind::unexpected_eof) << files_error_text(first.error());
    // Exactly the bytes that got through are on disk. The start frame is not counted among them,
    // which is why the cut adds its length.
    EXPECT_EQ(std::filesystem::file_size(p.viewer / "a.bin.twpart"), kept);
    EXPECT_TRUE(exists(p.viewer / "a.bin.twpart.meta"));

    // Clearing the shaper lets the second attempt's streams run uncut.
    p.shaper = {};
    auto second = p.run(
        download_file(*p.connection, p.host / "a.bin", p.viewer / "a.bin", ConflictPolicy::fail, p.progress, p.flags));
    ASSERT_TRUE(second) << kept << ": " << files_error_text(second.error());
    // The resume offset is the size of the partial file, so a cut at 0 is reported the same way as
    // a fresh start.
    EXPECT_EQ(second->resumed_from, kept);
    EXPECT_EQ(read_file(p.viewer / "a.bin"), content) << kept;
    EXPECT_FALSE(exists(p.viewer / "a.bin.twpart.meta"));
  }
}

// Each case breaks one condition for resuming: metadata that cannot be parsed, metadata that
// describes another source and time, and a partial longer than the file. None of them is an error;
// the leftovers are dropped and the download starts at 0.
TEST(Download, PartialThatDoesNotMatchStartsAfresh) {
  auto content = test::pattern(5000, 3);
  // An empty `meta` stands for metadata that matches the remote file, which can be built only once
  // the file exists and its modification time is known.
  struct Case {
    std::string meta;
    std::string partial;
  } cases[] = {
      {"not json", "abc"},
      {R"({"size":5000,"modified":1,"source":"/elsewhere"})", "abc"},
      {"", std::string(6000, 'x')},  // longer than the remote file (meta filled in below)
  };
  for (auto& c : cases) {
    Peers p;
    write_file(p.host / "a.bin", content);
    auto stat = p.run(remote_stat(*p.connection, p.host / "a.bin"));
    // In the last case size, time and source all agree, so the length of the partial (6000 bytes
    // against 5000) is the one reason left to start afresh.
    std::string meta = c.meta.empty() ? serialize_download_part_meta({5000, stat->modified, p.host / "a.bin"}) : c.meta;
    write_file(p.viewer / "a.bin.twpart", c.partial);
    write_file(p.viewer / "a.bin.twpart.meta", meta);
    auto r = p.run(
        download_file(*p.connection, p.host / "a.bin", p.viewer / "a.bin", ConflictPolicy::fail, p.progress, p.flags));
    ASSERT_TRUE(r) << c.meta;
    EXPECT_EQ(r->resumed_from, 0u);
    EXPECT_EQ(read_file(p.viewer / "a.bin"), content);
  }
}

// A stored prefix that does not belong to the file ends in an integrity failure that removes both
// partial files, so the next attempt starts clean.
TEST(Download, WrongPrefixFailsIntegrityAndCleansUp) {
  Peers p;
  auto content = test::pattern(9000, 5);
  write_file(p.host / "a.bin", content);
  auto stat = p.run(remote_stat(*p.connection, p.host / "a.bin"));
  // These 19 bytes are fewer than 9000 and the metadata below matches, so the download resumes at
  // 19 and fetches the rest. The mismatch shows only when the digest of the whole file is
  // compared.
  write_file(p.viewer / "a.bin.twpart", "not the real prefix");
  write_file(p.viewer / "a.bin.twpart.meta", serialize_download_part_meta({9000, stat->modified, p.host / "a.bin"}));
  auto r = p.run(
      download_file(*p.connection, p.host / "a.bin", p.viewer / "a.bin", ConflictPolicy::fail, p.progress, p.flags));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FilesError::integrity());
  EXPECT_FALSE(exists(p.viewer / "a.bin.twpart"));
  EXPECT_FALSE(exists(p.viewer / "a.bin.twpart.meta"));
  EXPECT_FALSE(exists(p.viewer / "a.bin"));
  // Had the bad prefix stayed on disk, this attempt would resume from it and fail in the same way.
  auto again = p.run(
      download_file(*p.connection, p.host / "a.bin", p.viewer / "a.bin", ConflictPolicy::fail, p.progress, p.flags));
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(p.viewer / "a.bin"), content);
}

// The steps share one folder and build on each other: the names taken by the keep-both downloads
// decide the next number, and the overwrite comes last so that "old" can still be checked before
// it.
TEST(Download, ConflictPolicies) {
  Peers p;
  write_file(p.host / "r.txt", "new");
  write_file(p.viewer / "r.txt", "old");
  auto get = [&](ConflictPolicy policy) {
    return p.run(download_file(*p.connection, p.host / "r.txt", p.viewer / "r.txt", policy, p.progress, p.flags));
  };
  auto failed = get(ConflictPolicy::fail);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FilesError::failure(ErrorCode::exists, "a file with that name already exists"));

  auto kept = get(ConflictPolicy::keep_both);
  ASSERT_TRUE(kept);
  // The number goes before the extension. The first call finds "r.txt" taken and uses 1; the
  // second finds both names taken and uses 2.
  EXPECT_EQ(kept->path, p.viewer / "r (1).txt");
  auto kept2 = get(ConflictPolicy::keep_both);
  ASSERT_TRUE(kept2);
  EXPECT_EQ(kept2->path, p.viewer / "r (2).txt");
  EXPECT_EQ(read_file(p.viewer / "r.txt"), "old");

  auto replaced = get(ConflictPolicy::overwrite);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_file(p.viewer / "r.txt"), "new");

  std::filesystem::create_directory(p.viewer / "d");
  write_file(p.host / "d", "file");
  // Overwrite replaces files but not folders. The error is of kind `io`, a local failure of the
  // viewer, and not one of the coded refusals seen above.
  auto onto_folder =
      p.run(download_file(*p.connection, p.host / "d", p.viewer / "d", ConflictPolicy::overwrite, p.progress, p.flags));
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind(), FilesError::Kind::io);
}

// None of these calls gets as far as file content: the source is a folder or missing, or the
// destination cannot be used.
TEST(Download, RefusalsBeforeAnyByte) {
  Peers p;
  std::filesystem::create_directory(p.host / "folder");
  write_file(p.host / "f", "x");
  auto get = [&](std::string remote, std::string local) {
    return p.run(download_file(*p.connection, remote, local, ConflictPolicy::fail, p.progress, p.flags));
  };
  EXPECT_EQ(get(p.host / "folder", p.viewer / "folder").error(),
            FilesError::failure(ErrorCode::not_a_file, "that is a folder"));
  // This and the next two destinations do not give a folder plus a file name: "/" has no last
  // part, ".." is not a file name, and "x" has no folder.
  EXPECT_EQ(get(p.host / "f", "/").error(), FilesError::failure(ErrorCode::invalid_name, "bad destination"));
  EXPECT_EQ(get(p.host / "f", p.viewer / "..").error(),
            FilesError::failure(ErrorCode::invalid_name, "bad destination"));
  EXPECT_EQ(get(p.host / "f", "x").error(), FilesError::failure(ErrorCode::invalid_name, "bad destination"));
  // Partial files use this suffix, so a finished download with such a name could be mistaken for
  // the partial of another one.
  EXPECT_EQ(get(p.host / "f", p.viewer / "x.twpart").error().text(), "the file name uses a reserved suffix");
  EXPECT_EQ(get(p.host / "missing", p.viewer / "m").error(), FilesError::failure(ErrorCode::not_found, "not found"));
}

// The remote file changes size between the stat and the download.
TEST(Download, RemoteFileChangedBeforeTheBytes) {
  Peers p;
  write_file(p.host / "a", "12345");
  p.shaper = [&](std::size_t i) {
    // The shaper is called for each new stream, which makes it a hook between requests. Stream 0
    // is the stat, which sees 5 bytes; before stream 1, the download, the file becomes 7 bytes
    // long.
    if (i == 1) write_file(p.host / "a", "1234567");
    return std::pair<PipeOptions, PipeOptions>{};
  };
  auto r = p.run(download_file(*p.connection, p.host / "a", p.viewer / "a", ConflictPolicy::fail, p.progress, p.flags));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            FilesError::failure(ErrorCode::changed, "the file changed on the other PC; start the transfer again"));
}

// The host's file shrinks while it is sent: the stream ends short, without any frame after the bytes.
TEST(Download, HostFileTruncatedDuringTransfer) {
  int reads = 0;
  // The hook captures `path` by reference, because the host folder, and with it the path, exists
  // only after `Peers` has been constructed with the hook.
  std::string path;
  Peers p(true, [&](FsOp op, std::string_view at) {
    // The hook runs before the operation, and returning 0 lets it go ahead. The first read
    // delivers a full chunk; at the second the file has just been cut to 10 bytes, so there is
    // nothing left at that offset.
    if (op == FsOp::read && at == path && ++reads == 2) ::truncate(path.c_str(), 10);
    return 0;
  });
  path = p.host / "a";
  write_file(path, test::pattern(3 * kChunkSize));
  auto r = p.run(download_file(*p.connection, path, p.viewer / "a", ConflictPolicy::fail, p.progress, p.flags));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), IoKind::unexpected_eof);
  // The chunk from the first read is kept, so the partial is one chunk long even though the source
  // is now shorter.
  EXPECT_EQ(std::filesystem::file_size(p.viewer / "a.twpart"), kChunkSize);
}

// The size announced at the start fixes how much is sent, so growth during the transfer does not
// make it fail.
TEST(Download, HostFileGrowsDuringTransfer) {
  int reads = 0;
  std::string path;
  auto content = test::pattern(2 * kChunkSize);
  Peers p(true, [&](FsOp op, std::string_view at) {
    // Rewrites the same file in place at the first read, with ten bytes added at the end. The
    // start of the file is unchanged, so the announced range still holds the original content.
    if (op == FsOp::read && at == path && ++reads == 1) test::write_file(path, content + "more bytes");
    return 0;
  });
  path = p.host / "a";
  write_file(path, content);
  auto r = p.run(download_file(*p.connection, path, p.viewer / "a", ConflictPolicy::fail, p.progress, p.flags));
  ASSERT_TRUE(r) << files_error_text(r.error());
  // The ten extra bytes are not part of the result.
  EXPECT_EQ(read_file(p.viewer / "a"), content);
}

TEST(Download, EmptyFileAndPausedCancel) {
  Peers p;
  write_file(p.host / "empty", "");
  p.flags.cancelled = true;  // never reaches the byte loop
  auto r = p.run(
      download_file(*p.connection, p.host / "empty", p.viewer / "empty", ConflictPolicy::fail, p.progress, p.flags));
  ASSERT_TRUE(r);
  // An empty file goes through the digest step too; this is the digest of zero bytes.
  EXPECT_EQ(r->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The cancel flag is still set. This file has bytes to move, so the byte loop runs and notices
  // it.
  write_file(p.host / "big", test::pattern(kChunkSize * 2));
  auto c =
      p.run(download_file(*p.connection, p.host / "big", p.viewer / "big", ConflictPolicy::fail, p.progress, p.flags));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), FilesError::cancelled());
  EXPECT_TRUE(exists(p.viewer / "big.twpart")) << "kept for a later resume";
}

// Two downloads to one target at once: the second takes the next number or reports the target busy.
TEST(Download, BusyTarget) {
  Peers p;
  write_file(p.host / "a", test::pattern(5 * kChunkSize));
  TransferFlags paused;
  // A paused transfer claims its target and then waits, which keeps the target busy for as long as
  // the test needs.
  paused.paused = true;
  TransferProgress first_progress;
  bool first_done = false;
  // The transfer goes on using `first_progress` and `paused` after this line, so both must outlive
  // it.
  auto first = download_file(*p.connection, p.host / "a", p.viewer / "a", ConflictPolicy::fail, first_progress, paused);
  boost::asio::co_spawn(p.io, std::move(first),
                        [&](std::exception_ptr, FilesResult<TransferOutcome>) { first_done = true; });
  // The metadata file shows that the first download has claimed the target. Without this wait the
  // next download could get there first.
  ASSERT_TRUE(p.run_until([&] { return exists(p.viewer / "a.twpart.meta"); }));

  auto busy =
      p.run(download_file(*p.connection, p.host / "a", p.viewer / "a", ConflictPolicy::fail, p.progress, p.flags));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), ErrorCode::busy);
  // No file "a" exists yet, so it is the busy target, not a name conflict, that makes keep-both
  // move on to "a (1)".
  auto other =
      p.run(download_file(*p.connection, p.host / "a", p.viewer / "a", ConflictPolicy::keep_both, p.progress, p.flags));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->path, p.viewer / "a (1)");
  // Ends the paused download, and the loop below lets it finish before the locals it refers to go
  // out of scope.
  paused.cancelled = true;
  p.run_until([&] { return first_done; });
}

TEST(Upload, FreshAndResumedAfterCuts) {
  auto content = test::pattern(kSize, 11);
  // The cuts fall right after the request, one byte into the run, one byte into the second chunk,
  // and after the last byte. In the last case the host has the whole content but no digest, so it
  // must not publish the file yet.
  for (std::uint64_t kept : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{kChunkSize + 1}, std::uint64_t{kSize}}) {
    Peers p;
    write_file(p.viewer / "u.bin", content);
    // Rebuilds the request that `upload_file` will send, with the local file's modification time
    // in seconds, because the cut is counted from the start of the stream and has to skip this
    // frame exactly.
    auto request_frame = 4 + serialize_request(req::Upload{p.host.path(), "u.bin", kSize,
                                                           unix_seconds(std::filesystem::file_time_type::clock::to_sys(
                                                               std::filesystem::last_write_time(p.viewer / "u.bin"))),
                                                           false})
                                 .size();
    p.shaper = [&](std::size_t i) {
      std::pair<PipeOptions, PipeOptions> s;
      // An upload makes no stat request first, so its stream is number 0. `first` is the
      // viewer-to-host direction.
      if (i == 0) s.first.cut_after = request_frame + kept;
      // Small, uneven reads make the host put its data together from pieces that do not line up
      // with the sender's writes.
      s.first.max_read = 7777;
      return s;
    };
    auto first = p.run(upload_file(*p.connection, p.viewer / "u.bin", p.host.path(), "u.bin", ConflictPolicy::fail,
                                   p.progress, p.flags));
    ASSERT_FALSE(first);
    // The viewer's failure can return while the host is still storing what it received. The size
    // of the partial is settled only once no host session is active.
    p.run_until([&] { return p.harness->active() == 0; });
    EXPECT_EQ(std::filesystem::file_size(p.host / "u.bin.twpart"), kept);
    EXPECT_FALSE(exists(p.host / "u.bin"));

    p.shaper = {};
    auto second = p.run(upload_file(*p.connection, p.viewer / "u.bin", p.host.path(), "u.bin", ConflictPolicy::fail,
                                    p.progress, p.flags));
    ASSERT_TRUE(second) << kept << ": " << files_error_text(second.error());
    EXPECT_EQ(second->resumed_from, kept);
    EXPECT_EQ(second->path, p.host / "u.bin");
    EXPECT_EQ(read_file(p.host / "u.bin"), content);
    EXPECT_FALSE(exists(p.host / "u.bin.twpart"));
    EXPECT_FALSE(exists(p.host / "u.bin.twpart.meta"));
  }
}

TEST(Upload, KeepBothTakesTheNextFreeNumber) {
  Peers p;
  write_file(p.viewer / "r.txt", "mine");
  // With four names taken, keep-both has to ask for "r.txt" and the numbers 1 to 3 and be refused
  // each time before 4 succeeds. Each attempt opens its own stream, hence the count of five below.
  for (auto n : {"r.txt", "r (1).txt", "r (2).txt", "r (3).txt"}) write_file(p.host / n, "theirs");
  auto r = p.run(upload_file(*p.connection, p.viewer / "r.txt", p.host.path(), "r.txt", ConflictPolicy::keep_both,
                             p.progress, p.flags));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, p.host / "r (4).txt");
  EXPECT_EQ(p.connection->opened(), 5u) << "four refused requests, then the upload";
  auto refused = p.run(upload_file(*p.connection, p.viewer / "r.txt", p.host.path(), "r.txt", ConflictPolicy::fail,
                                   p.progress, p.flags));
  EXPECT_EQ(refused.error(), FilesError::failure(ErrorCode::exists, "a file with that name already exists"));
  auto replaced = p.run(upload_file(*p.connection, p.viewer / "r.txt", p.host.path(), "r.txt",
                                    ConflictPolicy::overwrite, p.progress, p.flags));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_file(p.host / "r.txt"), "mine");
}

// Driving the host's upload receiver directly, frame by frame, as a hostile or faulty viewer would.
struct RawUpload {
  // Declared before `s`, because the initialiser of `s` already uses `p` to open the stream. The
  // `Peers` object must outlive this one.
  Peers& p;
  BiStream s;
  explicit RawUpload(Peers& peers) : p(peers), s(*p.run(p.connection->open_files_stream())) {}
  // Writes one frame and waits for one answer. The lambda captures by reference, which works
  // because `run` finishes the coroutine before `exchange` and `r` go out of scope.
  FilesResult<Response> send(Request r) {
    auto exchange = [&]() -> boost::asio::awaitable<FilesResult<Response>> {
      co_await write_frame(*s.send, r);
      co_return co_await read_response_frame(*s.recv);
    };
    return p.run(exchange());
  }
  FilesResult<Response> bytes_then(std::string bytes, Request r) {
    auto exchange = [&]() -> boost::asio::awaitable<FilesResult<Response>> {
      // These bytes carry no length prefix. The host knows from the size in the upload request how
      // many to take before it expects a frame again.
      auto raw = s.send->write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      co_await std::move(raw);
      co_await write_frame(*s.send, r);
      co_return co_await read_response_frame(*s.recv);
    };
    return p.run(exchange());
  }
};

// The blocks share one host folder, and the first two share "keep.txt": the failed check must
// leave its old content, and the good one then replaces it.
TEST(Upload, DigestChecks) {
  Peers p;
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  write_file(p.host / "keep.txt", "old content");
  {
    RawUpload u(p);
    EXPECT_EQ(u.send(req::Upload{p.host.path(), "keep.txt", 3, 9, true}).value(), Response(resp::UploadReady{0}));
    // The host's metadata holds size and time but, unlike the viewer's, no source.
    EXPECT_EQ(test::read_file(p.host / "keep.txt.twpart.meta"), R"({"size":3,"modified":9})");
    // "abd" has the announced length of 3, so the checksum alone can tell it from "abc".
    auto r = u.bytes_then("abd", req::Digest{sha_abc});
    EXPECT_EQ(r.value(), Response(resp::Error{ErrorCode::integrity, "the received file does not match its checksum"}));
    EXPECT_EQ(read_file(p.host / "keep.txt"), "old content") << "a failed check leaves the old file";
    EXPECT_FALSE(exists(p.host / "keep.txt.twpart"));
    EXPECT_FALSE(exists(p.host / "keep.txt.twpart.meta"));
  }
  {
    RawUpload u(p);
    EXPECT_EQ(u.send(req::Upload{p.host.path(), "keep.txt", 3, 9, true}).value(), Response(resp::UploadReady{0}));
    std::string upper = sha_abc;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // The digest is compared without regard to letter case, and the answer gives it in lower case.
    EXPECT_EQ(u.bytes_then("abc", req::Digest{upper}).value(), Response(resp::Done{p.host / "keep.txt", sha_abc}));
    EXPECT_EQ(read_file(p.host / "keep.txt"), "abc");
  }
  {
    // A frame other than the digest after the bytes; the next attempt resumes at the end.
    RawUpload u(p);
    EXPECT_EQ(u.send(req::Upload{p.host.path(), "n.txt", 3, 9, false}).value(), Response(resp::UploadReady{0}));
    EXPECT_EQ(u.bytes_then("abc", req::Stat{"/"}).value(),
              Response(resp::Error{ErrorCode::protocol, "the final checksum is missing"}));
    // `u` is still open here, yet its failed upload has already released the target; otherwise
    // this request would be answered with `busy`.
    RawUpload again(p);
    EXPECT_EQ(again.send(req::Upload{p.host.path(), "n.txt", 3, 9, false}).value(), Response(resp::UploadReady{3}));
    // The offset equals the size, so no bytes are due and the digest follows at once. It covers
    // the three bytes stored by the first attempt.
    EXPECT_EQ(again.bytes_then("", req::Digest{sha_abc}).value(), Response(resp::Done{p.host / "n.txt", sha_abc}));
  }
  {
    // Bytes beyond the announced size are read as the next frame.
    RawUpload u(p);
    EXPECT_EQ(u.send(req::Upload{p.host.path(), "m.txt", 1, 9, false}).value(), Response(resp::UploadReady{0}));
    // The host takes "a" as the whole file. "b" then counts as the first of the four length bytes
    // of the next frame, so the real digest frame is read out of step.
    EXPECT_EQ(u.bytes_then("ab", req::Digest{sha_abc}).value(),
              Response(resp::Error{ErrorCode::protocol, "the final checksum is missing"}));
  }
  {
    RawUpload u(p);
    // An upload of size 0 goes through the same steps: ready at 0, no bytes, then the digest,
    // which creates the empty file.
    EXPECT_EQ(u.send(req::Upload{p.host.path(), "empty", 0, 0, false}).value(), Response(resp::UploadReady{0}));
    auto done = u.bytes_then("", req::Digest{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"});
    ASSERT_TRUE(done);
    EXPECT_TRUE(exists(p.host / "empty"));
    EXPECT_EQ(std::filesystem::file_size(p.host / "empty"), 0u);
  }
}

// All cases request size 10 and time 5. Resuming needs metadata that gives both values, and a
// partial no longer than 10 bytes. An array in field order, another key order and an unknown key
// are accepted; a differing, negative, absent or repeated value means starting at 0.
TEST(Upload, ResumeRuleOfTheMetadataFile) {
  struct Case {
    std::string meta;
    std::string partial;
    std::uint64_t offset;
  } cases[] = {
      {R"({"size":10,"modified":5})", "abcd", 4},
      {R"( [10,5] )", "abcd", 4},
      {R"({"modified":5,"size":10,"extra":[1]})", "abcd", 4},
      {R"({"size":10,"modified":6})", "abcd", 0},
      {R"({"size":11,"modified":5})", "abcd", 0},
      {R"({"size":10,"modified":5})", "abcdefghijk", 0},
      {R"({"size":-1,"modified":5})", "abcd", 0},
      {R"({"size":10})", "abcd", 0},
      {R"({"size":10,"modified":5,"size":10})", "abcd", 0},
      {"", "abcd", 0},
  };
  for (auto& c : cases) {
    Peers p;
    write_file(p.host / "f.twpart", c.partial);
    write_file(p.host / "f.twpart.meta", c.meta);
    RawUpload u(p);
    EXPECT_EQ(u.send(req::Upload{p.host.path(), "f", 10, 5, false}).value(), Response(resp::UploadReady{c.offset}))
        << c.meta;
    // The partial already has the length of the offset when the answer arrives: four bytes are
    // kept on a resume, and rejected content is cut to zero, so new bytes can simply be added at
    // the end.
    EXPECT_EQ(std::filesystem::file_size(p.host / "f.twpart"), c.offset);
  }
}

TEST(Upload, TwoUploadsOfOneTarget) {
  Peers p;
  // Stays open without sending bytes, which keeps "t" claimed for the rest of the test.
  RawUpload first(p);
  EXPECT_EQ(first.send(req::Upload{p.host.path(), "t", 10, 1, false}).value(), Response(resp::UploadReady{0}));
  RawUpload second(p);
  EXPECT_EQ(second.send(req::Upload{p.host.path(), "t", 10, 1, false}).value(),
            Response(resp::Error{ErrorCode::busy, "another transfer is writing that file"}));
  // A link to the folder leads to the same target.
  std::filesystem::create_directory_symlink(p.host.path(), p.host / "link");
  // The claim goes by the real folder and not by the path as written, so a second route to the
  // same file cannot get two writers onto it.
  RawUpload third(p);
  EXPECT_EQ(third.send(req::Upload{p.host / "link", "t", 10, 1, false}).value(),
            Response(resp::Error{ErrorCode::busy, "another transfer is writing that file"}));
  // The viewer's keep-both moves on to the next number when the target is busy.
  write_file(p.viewer / "t", "0123456789");
  auto r = p.run(
      upload_file(*p.connection, p.viewer / "t", p.host.path(), "t", ConflictPolicy::keep_both, p.progress, p.flags));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, p.host / "t (1)");
}

// A link planted at a partial file's name, at either end, is never written through: the
// transfer fails and the file it points to stays as it was.
TEST(PartialFiles, LinksAtTheirNamesAreNotFollowed) {
  for (const bool upload : {false, true}) {
    for (const std::string suffix : {".twpart", ".twpart.meta"}) {
      SCOPED_TRACE((upload ? "upload, " : "download, ") + suffix);
      Peers p;
      // Lies outside both peers' folders, so a change to "victim" could come only through the
      // planted link.
      test::TempDir elsewhere;
      write_file(elsewhere / "victim", "precious");
      const std::string dest = upload ? p.host.path() : p.viewer.path();
      std::filesystem::create_symlink(elsewhere / "victim", dest + "/a.bin" + suffix);
      write_file((upload ? p.viewer : p.host) / "a.bin", test::pattern(5000));
      auto r = upload ? p.run(upload_file(*p.connection, p.viewer / "a.bin", p.host.path(), "a.bin",
                                          ConflictPolicy::fail, p.progress, p.flags))
                      : p.run(download_file(*p.connection, p.host / "a.bin", p.viewer / "a.bin", ConflictPolicy::fail,
                                            p.progress, p.flags));
      ASSERT_FALSE(r);
      // The host answers its own failure; the viewer's is local.
      EXPECT_EQ(r.error(), upload
                               ? FilesError::failure(ErrorCode::io, "Too many levels of symbolic links (os error 40)")
                               : FilesError::os(ELOOP));
      EXPECT_EQ(read_file(elsewhere / "victim"), "precious");
      EXPECT_FALSE(exists(dest + "/a.bin"));
      // The link itself is also left in place, neither removed nor replaced by a partial file.
      EXPECT_TRUE(std::filesystem::is_symlink(dest + "/a.bin" + suffix));
    }
  }
}

// Failures before `upload_ready` and at the final rename are answered with their cause.
TEST(Upload, OperatingSystemFailuresAreAnswered) {
  // `op` and `suffix` pick the host call that fails and `error` is what it fails with.
  // `before_ready` tells whether that happens before the host asks for bytes.
  struct Case {
    FsOp op;
    std::string suffix;
    int error;
    bool before_ready;
    std::pair<ErrorCode, std::string> want;
  } cases[] = {
      {FsOp::open_write, ".twpart", EACCES, true, {ErrorCode::denied, "access denied by the operating system"}},
      {FsOp::open_write, ".twpart.meta", ENOSPC, true, {ErrorCode::io, "No space left on device (os error 28)"}},
      {FsOp::truncate, ".twpart", EIO, true, {ErrorCode::io, "Input/output error (os error 5)"}},
      {FsOp::rename, "", EACCES, false, {ErrorCode::denied, "access denied by the operating system"}},
      {FsOp::sync, ".twpart", EIO, false, {ErrorCode::io, "Input/output error (os error 5)"}},
  };
  for (auto& c : cases) {
    Peers p(true, [&](FsOp op, std::string_view path) {
      // A non-zero return makes the operation fail with that errno. For the rename the suffix is
      // empty, so the path compared is the final name "/f" and not the partial's.
      return op == c.op && path.ends_with("/f" + c.suffix) ? c.error : 0;
    });
    write_file(p.viewer / "f", "abc");
    auto r = p.run(
        upload_file(*p.connection, p.viewer / "f", p.host.path(), "f", ConflictPolicy::fail, p.progress, p.flags));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FilesError::failure(c.want.first, c.want.second)) << c.want.second;
    // A failure before the ready answer means nothing was sent. Sync and rename come after the
    // content, so by then all 3 bytes of "abc" are counted.
    EXPECT_EQ(p.progress.done.load(), c.before_ready ? 0u : 3u);
  }
}

TEST(Upload, LocalRefusalsAndChanges) {
  Peers p;
  std::filesystem::create_directory(p.viewer / "dir");
  auto up = [&](std::string local, std::string name) {
    return p.run(upload_file(*p.connection, local, p.host.path(), name, ConflictPolicy::fail, p.progress, p.flags));
  };
  EXPECT_EQ(up(p.viewer / "dir", "dir").error(), FilesError::failure(ErrorCode::not_a_file, "that is not a file"));
  EXPECT_EQ(up(p.viewer / "missing", "m").error().io_kind(), IoKind::not_found);
  // The source is a folder here too, yet the error is about the name, so the name is checked
  // before the local file is looked at.
  EXPECT_EQ(up(p.viewer / "dir", "con").error().text(), "the file name is reserved by Windows");
  // All three refusals were made by the viewer alone, without opening a stream to the host.
  EXPECT_EQ(p.connection->opened(), 0u);

  // The local file shrinks while it is sent.
  int reads = 0;
  std::string path = p.viewer / "shrinks";
  write_file(path, test::pattern(3 * kChunkSize));
  // This hook goes into the viewer's own file access through the options, whereas the earlier
  // tests gave theirs to `Peers`.
  ClientOptions options{Fs([&](FsOp op, std::string_view at) {
    // The first read still gets a full chunk; before the second the file shrinks to 5 bytes, so
    // the announced size can no longer be reached.
    if (op == FsOp::read && at == path && ++reads == 2) ::truncate(path.c_str(), 5);
    return 0;
  })};
  auto r = p.run(
      upload_file(*p.connection, path, p.host.path(), "shrinks", ConflictPolicy::fail, p.progress, p.flags, options));
  ASSERT_FALSE(r);
  // The viewer sees the short read itself and reports it as `changed`, where a shrinking host file
  // reaches it only as an unexpected end of the stream.
  EXPECT_EQ(r.error(), FilesError::failure(ErrorCode::changed, "the file changed while it was being sent"));
}

}  // namespace
}  // namespace tw::files
