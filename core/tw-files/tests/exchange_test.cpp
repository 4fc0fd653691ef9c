// Browsing exchanges, refusals and stream discipline between a viewer and a host.

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "peers.hpp"

namespace tw::files {
namespace {

using test::Peers;
using test::write_file;

// A wrong kind is recorded without stopping the test, so the caller's comparison of code and text
// is still made.
std::pair<ErrorCode, std::string> failure_of(const FilesError& e) {
  EXPECT_EQ(e.kind(), FilesError::Kind::failure) << files_error_text(e);
  return {e.code(), e.text()};
}

TEST(Browsing, RootsListStatMkdir) {
  Peers p;
  std::filesystem::create_directory(p.host / "sub");
  write_file(p.host / "a.txt", "hello");
  // The listing must leave this partial file out, which is why two entries are expected below and
  // not three.
  write_file(p.host / "a.txt.twpart", "partial");

  auto roots = p.run(remote_roots(*p.connection));
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->front(), (Entry{"/", "/", EntryKind::drive, 0, 0}));

  auto listing = p.run(remote_list(*p.connection, p.host.path()));
  ASSERT_TRUE(listing) << files_error_text(listing.error());
  ASSERT_EQ(listing->entries.size(), 2u);
  // The folder comes first although a.txt sorts before sub by name.
  EXPECT_EQ(listing->entries[0].name, "sub");
  // The modification time is copied from the answer, because the test does not know it beforehand;
  // the other fields are compared in full.
  EXPECT_EQ(listing->entries[1], (Entry{"a.txt", p.host / "a.txt", EntryKind::file, 5, listing->entries[1].modified}));

  auto stat = p.run(remote_stat(*p.connection, p.host / "a.txt"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->size, 5u);
  EXPECT_FALSE(stat->is_dir);
  auto dir_stat = p.run(remote_stat(*p.connection, p.host / "sub"));
  ASSERT_TRUE(dir_stat);
  EXPECT_TRUE(dir_stat->is_dir);
  EXPECT_EQ(dir_stat->size, 0u);

  auto made = p.run(remote_mkdir(*p.connection, p.host.path(), "new"));
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, p.host / "new");
  EXPECT_TRUE(std::filesystem::is_directory(p.host / "new"));
  // The second call meets the existing folder in make_folder, which then reports success instead
  // of the creation error.
  auto again = p.run(remote_mkdir(*p.connection, p.host.path(), "new"));
  ASSERT_TRUE(again) << "an existing folder counts as made";
}

// Runs each refused request against a host folder that holds a single file, and compares both the
// code and the exact text.
TEST(Browsing, HostRefusals) {
  Peers p;
  write_file(p.host / "file", "x");
  using R = std::pair<ErrorCode, std::string>;
  auto request = [&](Request r) {
    auto ex = p.run(remote_request(*p.connection, r));
    EXPECT_FALSE(ex);
    // An unexpected success gives an empty pair, so the loop can go on to the remaining cases.
    return ex ? R{} : failure_of(ex.error());
  };
  // The NUL cases build their strings with an explicit length or by adding a single character,
  // since a plain literal would end at the NUL. Mkdir and Upload report such a folder as missing,
  // because they give one answer to every metadata failure.
  struct Case {
    Request request;
    R want;
  } cases[] = {
      {req::List{p.host / "missing"}, {ErrorCode::not_found, "that folder does not exist"}},
      {req::List{p.host / "file"}, {ErrorCode::not_a_directory, "that is not a folder"}},
      {req::Stat{p.host / "missing"}, {ErrorCode::not_found, "not found"}},
      {req::Mkdir{p.host / "file", "x"}, {ErrorCode::not_a_directory, "the destination folder does not exist"}},
      {req::Mkdir{p.host.path(), "file"}, {ErrorCode::io, "File exists (os error 17)"}},
      // The name is refused before the folder is looked at.
      {req::Mkdir{p.host / "missing", "a/b"},
       {ErrorCode::invalid_name, "the file name contains characters that are not allowed"}},
      {req::Mkdir{p.host.path(), ".."}, {ErrorCode::invalid_name, "the file name is not allowed"}},
      {req::Download{p.host.path(), 0}, {ErrorCode::not_a_file, "that is not a file"}},
      {req::Download{p.host / "file", 2}, {ErrorCode::changed, "the file is smaller than the resume position"}},
      {req::Download{p.host / "missing", 0}, {ErrorCode::not_found, "not found"}},
      {req::Upload{p.host / "missing", "a", 1, 0, false},
       {ErrorCode::not_a_directory, "the destination folder does not exist"}},
      {req::Upload{p.host.path(), "file", 1, 0, false}, {ErrorCode::exists, "a file with that name already exists"}},
      {req::Upload{p.host.path(), "../evil", 1, 0, false},
       {ErrorCode::invalid_name, "the file name contains characters that are not allowed"}},
      {req::Upload{p.host.path(), "x.twpart", 1, 0, false},
       {ErrorCode::invalid_name, "the file name uses a reserved suffix"}},
      {req::Digest{"00"}, {ErrorCode::protocol, "unexpected digest"}},
      // A NUL would cut the path where the system reads it: the part before it is never used.
      {req::List{p.host.path() + '\0' + "/missing"}, {ErrorCode::io, "the path holds a NUL character"}},
      {req::Stat{p.host / "file" + std::string("\0x", 2)}, {ErrorCode::io, "the path holds a NUL character"}},
      {req::Download{p.host / "file" + std::string("\0x", 2), 0}, {ErrorCode::io, "the path holds a NUL character"}},
      {req::Mkdir{p.host.path() + '\0' + "x", "new"},
       {ErrorCode::not_a_directory, "the destination folder does not exist"}},
      {req::Upload{p.host.path() + '\0' + "x", "new", 1, 0, false},
       {ErrorCode::not_a_directory, "the destination folder does not exist"}},
  };
  for (auto& c : cases) EXPECT_EQ(request(c.request), c.want) << serialize_request(c.request);
  // This path names a sibling of the host folder, where the refused upload name would have led.
  EXPECT_FALSE(test::exists(p.host / "../evil"));
  EXPECT_EQ(std::filesystem::directory_iterator(p.host.path())->path().filename(), "file") << "nothing was created";
}

TEST(Browsing, WithoutFileAccessEveryRequestIsDenied) {
  Peers p(false);
  write_file(p.host / "a", "x");
  // The digest is in the list to show the order of checks: without the grant it gets the same
  // denial as the rest, not the protocol error it would otherwise cause.
  for (Request r : {Request{req::Roots{}}, Request{req::List{p.host.path()}}, Request{req::Digest{"x"}},
                    Request{req::Upload{p.host.path(), "b", 1, 0, true}}}) {
    auto ex = p.run(remote_request(*p.connection, r));
    ASSERT_FALSE(ex);
    EXPECT_EQ(failure_of(ex.error()),
              std::pair(ErrorCode::denied, std::string("file access was not granted for this session")));
  }
  // The harness calls on_refused once per served stream, so four requests leave four entries.
  EXPECT_EQ(p.refused, std::vector<std::string>(4, "files"));
  // The upload asked to overwrite, yet the denial came before any partial file was made.
  EXPECT_FALSE(test::exists(p.host / "b.twpart"));
}

TEST(Browsing, OperatingSystemRefusals) {
  // The hook returns an errno value to make one operation fail, and 0 to let it through. For
  // locked only the open fails, so the download passes its metadata checks first.
  Peers p(true, [](FsOp op, std::string_view path) {
    if (path.ends_with("/locked") && op == FsOp::open_read) return EACCES;
    if (path.ends_with("/hidden") && op == FsOp::metadata) return EPERM;
    return 0;
  });
  write_file(p.host / "locked", "x");
  auto download = p.run(remote_request(*p.connection, req::Download{p.host / "locked", 0}));
  ASSERT_FALSE(download);
  EXPECT_EQ(failure_of(download.error()),
            std::pair(ErrorCode::denied, std::string("access denied by the operating system")));
  // No file called hidden is created. The answer is a denial rather than not found because the
  // injected error comes first.
  auto stat = p.run(remote_stat(*p.connection, p.host / "hidden"));
  ASSERT_FALSE(stat);
  EXPECT_EQ(failure_of(stat.error()).first, ErrorCode::denied);
}

// The data directory's secure folder is refused however it is reached.
TEST(Browsing, SecureFolderIsRefused) {
  Peers p;
  auto secure = p.config.data_dir + "/secure";
  std::filesystem::create_directories(secure);
  write_file(secure + "/master.key", "secret");
  std::filesystem::create_directory_symlink(secure, p.host / "innocent");
  // This link leads to the parent of the secure folder, so the link itself is allowed and only
  // what lies below it under secure is refused.
  std::filesystem::create_directory_symlink(p.config.data_dir, p.host / "data-link");
  const std::string denied_folder = "access to that folder is denied";
  const std::string denied_os = "access denied by the operating system";
  // The paths cover a direct name, a link to the folder, a link above it, a trailing slash and a
  // climb with dots. In data-link/../data the dots count from the link's target, not from the
  // folder that holds the link. Only List uses the folder wording; the others use the system's.
  struct Case {
    Request request;
    std::string message;
  } cases[] = {
      {req::List{secure}, denied_folder},
      {req::List{p.host / "innocent"}, denied_folder},
      {req::List{p.host / "data-link/secure/"}, denied_folder},
      {req::Stat{secure + "/master.key"}, denied_os},
      {req::Download{p.host / "innocent/master.key", 0}, denied_os},
      {req::Download{p.host / "data-link/../data/secure/master.key", 0}, denied_os},
      {req::Upload{p.host / "innocent", "master.key", 3, 0, true}, denied_os},
      {req::Mkdir{secure, "x"}, denied_os},
  };
  for (auto& c : cases) {
    auto ex = p.run(remote_request(*p.connection, c.request));
    ASSERT_FALSE(ex) << serialize_request(c.request);
    EXPECT_EQ(failure_of(ex.error()), std::pair(ErrorCode::denied, c.message)) << serialize_request(c.request);
  }
  // The refused upload had overwrite set, so unchanged content shows that the check came before
  // the file was touched.
  EXPECT_EQ(test::read_file(secure + "/master.key"), "secret");
  EXPECT_FALSE(test::exists(secure + "/x"));
  // The data directory itself stays browsable.
  auto listing = p.run(remote_list(*p.connection, p.config.data_dir));
  ASSERT_TRUE(listing);
  // The one entry is the secure folder itself: its name may be listed, its contents may not.
  EXPECT_EQ(listing->entries.size(), 1u);
}

// Names a hostile host lists never reach the viewer's side unchecked.
TEST(Browsing, ViewerFiltersHostileListingNames) {
  Peers p;
  // Held streams are kept in p.held instead of going to the harness, which lets the test play the
  // host and write an answer of its own.
  p.hold_streams = true;
  // The coroutine uses the lambda's captures after it suspends, so the lambda is a named local
  // that outlives it.
  auto listing = [&]() -> boost::asio::awaitable<FilesResult<Listing>> {
    co_return co_await remote_list(*p.connection, "/x");
  };
  // The result starts as a failure, so it turns true only when the listing has arrived.
  FilesResult<Listing> result = fail(FilesError::cancelled());
  boost::asio::co_spawn(p.io, listing(), [&](std::exception_ptr, FilesResult<Listing> r) { result = std::move(r); });
  ASSERT_TRUE(p.run_until([&] { return !p.held.empty(); }));
  // The first three names are a parent reference, a name with a slash and a reserved suffix, and
  // must be dropped. The drive and the plain file must stay, in their order.
  Response answer = Listing{"/x",
                            "/",
                            {{"..", "/x/..", EntryKind::dir, 0, 0},
                             {"a/b", "/x/a/b", EntryKind::file, 1, 0},
                             {"x.twpart", "/x/x.twpart", EntryKind::file, 1, 0},
                             {"D:", "D:\\", EntryKind::drive, 0, 0},
                             {"ok", "/x/ok", EntryKind::file, 1, 0}},
                            false};
  auto host = [&]() -> boost::asio::awaitable<void> {
    // The request is read first, as a real host would do, and then answered whatever it asked.
    auto r = co_await read_request_frame(*p.held[0].recv);
    EXPECT_TRUE(r);
    co_await write_frame(*p.held[0].send, answer);
  };
  boost::asio::co_spawn(p.io, host(), boost::asio::detached);
  ASSERT_TRUE(p.run_until([&] { return bool(result); }));
  ASSERT_EQ(result->entries.size(), 2u);
  EXPECT_EQ(result->entries[0].name, "D:");
  EXPECT_EQ(result->entries[1].name, "ok");
}

TEST(StreamDiscipline, UndecodableRequestGetsNoAnswer) {
  Peers p;
  auto opened = p.run(p.connection->open_files_stream());
  ASSERT_TRUE(opened);
  auto exchange = [&]() -> boost::asio::awaitable<FilesResult<Response>> {
    // The frame itself is well formed and only its body fails to decode, so the failure arises in
    // reading the request and not in the framing.
    co_await write_frame_body(*opened->send, R"({"op":"List","path":"/"})");
    co_return co_await read_response_frame(*opened->recv);
  };
  auto r = p.run(exchange());
  ASSERT_FALSE(r);
  // The host finishes its send side without a frame, which the viewer sees as an end of stream
  // where a frame should start.
  EXPECT_EQ(r.error(), FilesError::io(IoKind::unexpected_eof, "early eof"));
}

TEST(StreamDiscipline, FifthStreamIsDroppedUntilOneEnds) {
  Peers p;
  p.hold_streams = true;
  std::vector<BiStream> viewer_ends;
  // All five streams are opened before the harness sees one, so no permit can come back in
  // between.
  for (int i = 0; i < 5; ++i) viewer_ends.push_back(*p.run(p.connection->open_files_stream()));
  std::vector<bool> accepted;
  // The permits are taken inside accept, before any request is read. Four idle streams are
  // therefore enough to have the fifth turned away.
  for (auto& far : p.held) accepted.push_back(p.harness->accept(std::move(far.recv), std::move(far.send)));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, false}));
  auto read_answer = [&](BiStream& s) {
    auto exchange = [&]() -> boost::asio::awaitable<FilesResult<Response>> {
      const Request roots = req::Roots{};
      co_await write_frame(*s.send, roots);
      co_return co_await read_response_frame(*s.recv);
    };
    return p.run(exchange());
  };
  // The dropped stream still ends properly: the harness finishes its send side, so this read gets
  // an end of stream instead of waiting forever.
  auto dropped = read_answer(viewer_ends[4]);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().io_kind(), IoKind::unexpected_eof);
  EXPECT_TRUE(read_answer(viewer_ends[0]));
  // The first exchange ended, so a new stream is served.
  p.run_until([&] { return p.harness->active() == 3; });
  p.hold_streams = false;
  EXPECT_TRUE(p.run(remote_roots(*p.connection)));
}

TEST(StreamDiscipline, ClosedConnection) {
  Peers p;
  p.connection->close();
  auto r = p.run(remote_roots(*p.connection));
  ASSERT_FALSE(r);
  // The stream's connection error becomes connection_aborted, with its text kept.
  EXPECT_EQ(r.error(), FilesError::io(IoKind::connection_aborted, "connection closed"));
}

TEST(Frames, LimitsAndEarlyEnds) {
  boost::asio::io_context io;
  // The pipe holds 4 MiB because each write here runs to its end before anything reads; a frame at
  // the limit has to fit whole.
  auto [w, r] = io::testing::make_one_way_pipe(io.get_executor(), {.capacity = 4 << 20});
  std::string at_limit(kMaxFileFrame, 'x');
  EXPECT_TRUE(test::run(io, write_frame_body(*w, at_limit)));
  // One byte over the limit is refused by the writer. The reads below find the first frame and
  // then the hand-made one, so the refused frame left nothing in the pipe.
  EXPECT_EQ(test::run(io, write_frame_body(*w, at_limit + "x")).error(), FilesError::protocol("frame too large"));
  auto body = test::run(io, read_frame_body(*r));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), kMaxFileFrame);

  // The four length bytes are big-endian: 0x00100001 is 1048576 + 1, one above the limit. Only one
  // body byte follows, so the reader must refuse on the length alone.
  const std::uint8_t over[] = {0x00, 0x10, 0x00, 0x01, '{'};
  EXPECT_TRUE(test::run(io, w->write_all(over)));
  EXPECT_EQ(test::run(io, read_frame_body(*r)).error(),
            FilesError::protocol("frame of 1048577 bytes exceeds the limit"));

  // The frame is 6 bytes, 4 of length and 2 of body. The cuts fall before it, inside the length
  // and after the first body byte, and all must give the same error. One-byte reads make the
  // reader assemble both parts.
  for (std::uint64_t cut : {0, 2, 5}) {
    auto [w2, r2] = io::testing::make_one_way_pipe(io.get_executor(), {.max_read = 1, .cut_after = cut});
    EXPECT_TRUE(test::run(io, write_frame_body(*w2, "{}")));
    EXPECT_EQ(test::run(io, read_frame_body(*r2)).error(), FilesError::io(IoKind::unexpected_eof, "early eof")) << cut;
  }
  auto [w3, r3] = io::testing::make_one_way_pipe(io.get_executor(), {.max_read = 1});
  EXPECT_TRUE(test::run(io, write_frame_body(*w3, "")));
  // A length of zero is a valid empty frame, not an early end.
  EXPECT_EQ(test::run(io, read_frame_body(*r3)).value(), "");
  // The pipe breaks after 3 bytes, inside the length, with an error of its own; the reader must
  // pass on that error and not call it an early end.
  auto [w4, r4] = io::testing::make_one_way_pipe(
      io.get_executor(), {.cut_after = 3, .fail_with = tw::io::IoError{tw::io::IoError::Kind::reset, "reset by peer"}});
  EXPECT_TRUE(test::run(io, write_frame_body(*w4, "{}")));
  EXPECT_EQ(test::run(io, read_frame_body(*r4)).error(), FilesError::io(IoKind::connection_reset, "reset by peer"));
}

}  // namespace
}  // namespace tw::files
