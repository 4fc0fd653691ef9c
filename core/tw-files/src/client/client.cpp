/*
 * Runs the viewer's side of file transfer: it asks the host about its files and moves whole files
 * either way. Each request opens a stream of its own; simple ones read a single answer and drop
 * it, while downloads and uploads keep it for the raw bytes, the digest and the closing answer.
 * Disk work goes to the blocking pool. Both transfers succeed only when the digests of the two
 * sides agree, and the caller follows them through shared progress counters and steers them
 * through flags looked at between batches.
 */
#include "tw/files/client.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "byte_run.hpp"
#include "partial_file.hpp"
#include "registry.hpp"
#include "sha256.hpp"
#include "tw/files/fsview.hpp"
#include "tw/files/names.hpp"

namespace tw::files {

namespace asio = boost::asio;
using detail::blocking;

namespace {
FilesError unexpected_answer() { return FilesError::protocol("unexpected answer"); }
const char* const kBusy = "another transfer is writing that file";
}  // namespace

// Opens a fresh stream, sends the request and reads one answer frame. An error answer becomes a
// failure here, so callers only tell the wanted kind from an unexpected one. The stream is
// returned with the answer because a transfer continues on it.
asio::awaitable<FilesResult<Exchange>> remote_request(FilesConnection& connection, const Request& request) {
  auto opened = co_await connection.open_files_stream();
  if (!opened) co_return fail(FilesError::io(IoKind::connection_aborted, opened.error().text));
  BiStream stream = std::move(*opened);
  auto w = co_await write_frame(*stream.send, request);
  if (!w) co_return fail(w.error());
  auto answer = co_await read_response_frame(*stream.recv);
  if (!answer) co_return fail(answer.error());
  if (auto* e = std::get_if<resp::Error>(&*answer)) co_return fail(FilesError::failure(e->code, e->message));
  co_return Exchange{std::move(stream), std::move(*answer)};
}

asio::awaitable<FilesResult<std::vector<Entry>>> remote_roots(FilesConnection& connection) {
  Request request = req::Roots{};
  auto ex = co_await remote_request(connection, request);
  if (!ex) co_return fail(ex.error());
  auto* r = std::get_if<resp::Roots>(&ex->answer);
  if (!r) co_return fail(unexpected_answer());
  co_return std::move(r->roots);
}

asio::awaitable<FilesResult<Listing>> remote_list(FilesConnection& connection, std::string path) {
  Request request = req::List{std::move(path)};
  auto ex = co_await remote_request(connection, request);
  if (!ex) co_return fail(ex.error());
  auto* l = std::get_if<resp::Listing>(&ex->answer);
  if (!l) co_return fail(unexpected_answer());
  // The host's names are put through the local name rules before a caller sees them.
  l->entries = filter_named_entries(std::move(l->entries));
  co_return std::move(*l);
}

asio::awaitable<FilesResult<resp::Stat>> remote_stat(FilesConnection& connection, std::string path) {
  Request request = req::Stat{std::move(path)};
  auto ex = co_await remote_request(connection, request);
  if (!ex) co_return fail(ex.error());
  auto* s = std::get_if<resp::Stat>(&ex->answer);
  if (!s) co_return fail(unexpected_answer());
  co_return *s;
}

asio::awaitable<FilesResult<std::string>> remote_mkdir(FilesConnection& connection, std::string dir, std::string name) {
  if (auto ok = validate_file_name(name); !ok) co_return fail(ok.error());
  Request request = req::Mkdir{std::move(dir), std::move(name)};
  auto ex = co_await remote_request(connection, request);
  if (!ex) co_return fail(ex.error());
  auto* d = std::get_if<resp::Done>(&ex->answer);
  if (!d) co_return fail(unexpected_answer());
  co_return std::move(d->path);
}

// Returns at once when neither flag is set. While paused it polls, so a resume or a cancel is
// noticed after about 100 ms, and cancel ends the wait even if the pause flag stays set. As the
// gate of a run it is passed before each batch, so a batch already under way is finished first.
asio::awaitable<FilesResult<void>> wait_while_paused(const TransferFlags& flags) {
  if (flags.paused.load() && !flags.cancelled.load()) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (flags.paused.load() && !flags.cancelled.load()) {
      timer.expires_after(std::chrono::milliseconds(100));
      // as_tuple hands over the timer's error as a value instead of throwing it; the loop looks at
      // the flags again either way.
      auto token = asio::as_tuple(asio::use_awaitable);
      co_await timer.async_wait(token);
    }
  }
  if (flags.cancelled.load()) co_return fail(FilesError::cancelled());
  co_return FilesResult<void>{};
}

// Keeps unreadable metadata (an error) apart from metadata that differs (false); download_file
// resumes on neither.
std::expected<bool, std::string> part_meta_matches(const std::expected<DownloadPartMeta, std::string>& read,
                                                   const DownloadPartMeta& expected) {
  if (!read) return std::unexpected(read.error());
  return *read == expected;
}

namespace {

struct Target {
  std::string path;
  detail::Reservation reservation;
};

// Picks the local path under the conflict policy and reserves it for this download.
FilesResult<Target> choose_target(const Fs& fs, const std::string& target, const std::string& parent,
                                  const std::string& name, ConflictPolicy policy) {
  auto exists = [&](const std::string& p) { return fs.metadata(p, true).has_value(); };
  const auto folder = fs.metadata(parent, true);
  auto key = [&](const std::string& n) { return folder ? detail::target_key(*folder, n) : join_path(parent, n); };
  if (exists(target) && policy == ConflictPolicy::fail)
    return fail(FilesError::failure(ErrorCode::exists, "a file with that name already exists"));
  bool taken = policy == ConflictPolicy::keep_both && exists(target);
  if (!taken) {
    auto r = detail::reserve_target(key(name));
    if (r.held()) return Target{target, std::move(r)};
    if (policy != ConflictPolicy::keep_both) return fail(FilesError::failure(ErrorCode::busy, kBusy));
  }
  // Reached only under keep_both. A number is skipped when its file exists or its reservation is
  // held elsewhere: with number 1 on disk and number 2 reserved by another download, number 3 is
  // taken.
  for (std::uint32_t n = 1; n <= 999; ++n) {
    auto candidate_name = numbered_file_name(name, n);
    auto candidate = join_path(parent, candidate_name);
    if (exists(candidate)) continue;
    auto r = detail::reserve_target(key(candidate_name));
    if (r.held()) return Target{candidate, std::move(r)};
  }
  return fail(FilesError::failure(ErrorCode::exists, "too many files with that name"));
}

}  // namespace

// Order matters: the target is reserved before the host is asked anything, bytes are collected in
// a part file beside it, and the target name is taken only after size, sync and digest have been
// checked. A failure during the run does not remove the part or its metadata here, so a later call
// can resume from them.
asio::awaitable<FilesResult<TransferOutcome>> download_file(FilesConnection& connection, std::string remote_path,
                                                            std::string local_target, ConflictPolicy policy,
                                                            TransferProgress& progress, const TransferFlags& flags,
                                                            ClientOptions options) {
  const Fs& fs = options.fs;
  const auto bad_destination = FilesError::failure(ErrorCode::invalid_name, "bad destination");
  auto name = path_last_name(local_target);
  if (!name || lossy_utf8(*name) != *name) co_return fail(bad_destination);
  if (auto ok = validate_file_name(*name); !ok) co_return fail(ok.error());
  auto parent = path_parent(local_target);
  if (!parent) co_return fail(bad_destination);

  // This job and the later ones borrow locals by reference, so each must be awaited before those
  // locals go away.
  auto choose = [&] { return choose_target(fs, local_target, *parent, *name, policy); };
  auto chosen = co_await blocking(std::move(choose));
  if (!chosen) co_return fail(chosen.error());
  const std::string target = chosen->path;

  auto stat = co_await remote_stat(connection, remote_path);
  if (!stat) co_return fail(stat.error());
  if (stat->is_dir) co_return fail(FilesError::failure(ErrorCode::not_a_file, "that is a folder"));
  progress.total.store(stat->size);

  const std::string part = path_with_suffix(target, kPartSuffix);
  const std::string meta = path_with_suffix(target, kPartMetaSuffix);
  // Identifies the remote file's state: a part kept from an earlier try is resumable only when
  // size, modification time and path all match.
  const DownloadPartMeta expected{stat->size, stat->modified, remote_path};

  detail::Sha256 sha;
  auto prepare = [&] {
    auto resumable = [&](std::string_view text) {
      auto matches = part_meta_matches(deserialize_app_part_meta(text), expected);
      return matches && *matches;
    };
    return detail::open_partial_file(fs, part, meta, stat->size, resumable, serialize_download_part_meta(expected),
                                     sha);
  };
  auto prepared = co_await blocking(std::move(prepare));
  if (!prepared) co_return fail(prepared.error());
  if (!*prepared) co_return fail(FilesError::failure(ErrorCode::busy, kBusy));
  File& file = (*prepared)->file;
  const std::uint64_t offset = (*prepared)->offset;
  // Kept bytes count as done: with 400 of 1000 bytes kept, done starts at 400, the run fetches
  // 600, and count brings it to 1000.
  progress.done.store(offset);

  Request request = req::Download{remote_path, offset};
  auto ex = co_await remote_request(connection, request);
  if (!ex) co_return fail(ex.error());
  auto* start = std::get_if<resp::DownloadStart>(&ex->answer);
  if (!start) co_return fail(unexpected_answer());
  // The answer must fit both the earlier stat and the offset asked for, or kept and new bytes
  // could come from different contents.
  if (start->size != stat->size || start->offset != offset)
    co_return fail(
        FilesError::failure(ErrorCode::changed, "the file changed on the other PC; start the transfer again"));
  const std::uint64_t size = start->size;

  detail::ChunkGate gate = [&flags] { return wait_while_paused(flags); };
  // The sync after the last byte runs in the job that writes it.
  const detail::CountChunk count = [&progress](std::size_t n) { progress.done.fetch_add(n); };
  // Reads no more than size - offset bytes, which leaves the digest frame behind them in the
  // stream. With nothing left to fetch it still syncs the file.
  auto received = co_await detail::receive_run(*ex->stream.recv, size - offset, file, sha, true, gate, count);
  if (!received) co_return fail(received.error());
  // Writes go straight to the file, so there is nothing buffered to flush before failing.
  if (!received->complete) co_return fail(FilesError::io(IoKind::unexpected_eof, "early eof"));
  // The data must be on storage before the rename below, or the final name could point at bytes
  // lost in a crash.
  if (!received->synced) co_return fail(received->synced.error());

  auto last = co_await read_response_frame(*ex->stream.recv);
  if (!last) co_return fail(last.error());
  if (auto* e = std::get_if<resp::Error>(&*last)) co_return fail(FilesError::failure(e->code, e->message));
  auto* digest = std::get_if<resp::Digest>(&*last);
  if (!digest) co_return fail(FilesError::protocol("the final checksum is missing"));
  const std::string local = detail::hex_final(sha);
  // On a mismatch the part goes together with its metadata: resuming from wrong bytes would give a
  // wrong digest again.
  if (local != digest->sha256) {
    auto discard = [&]() -> FilesResult<void> {
      (void)fs.remove_file(part);
      (void)fs.remove_file(meta);
      return {};
    };
    co_await blocking(std::move(discard));
    co_return fail(FilesError::integrity());
  }
  // rename(2) replaces an existing target atomically: under overwrite the old file stays whole
  // until the new one takes its name.
  auto place = [&]() -> FilesResult<void> {
    // The metadata goes only after the rename, so that a failed rename leaves both files for
    // another try. Failing to remove it does not fail a finished download.
    if (auto r = fs.rename(part, target); !r) return r;
    (void)fs.remove_file(meta);
    return {};
  };
  auto placed = co_await blocking(std::move(place));
  if (!placed) co_return fail(placed.error());
  co_return TransferOutcome{lossy_utf8(target), local, size, offset};
}

// The host decides the resume offset in its upload_ready answer. The run then hashes the whole
// local file but sends only the bytes from that offset on, and the upload succeeds only when the
// host's final answer carries the same digest.
asio::awaitable<FilesResult<TransferOutcome>> upload_file(FilesConnection& connection, std::string local_path,
                                                          std::string remote_dir, std::string name,
                                                          ConflictPolicy policy, TransferProgress& progress,
                                                          const TransferFlags& flags, ClientOptions options) {
  const Fs& fs = options.fs;
  if (auto ok = validate_file_name(name); !ok) co_return fail(ok.error());
  // The file is opened in the job that reads its metadata (one hand-off less for a small file); a
  // failure to open is still reported after the request, where it comes in the exchange.
  struct Local {
    FilesResult<Metadata> md;
    // Empty when the metadata could not be read or the path is not a regular file; both cases
    // return before it is used.
    std::optional<FilesResult<File>> file;
  };
  auto open_local = [&]() -> FilesResult<Local> {
    Local l{fs.metadata(local_path, true), std::nullopt};
    if (l.md && l.md->is_file()) l.file = fs.open_read(local_path);
    return l;
  };
  auto local_file = co_await blocking(std::move(open_local));
  if (!local_file) co_return fail(local_file.error());
  auto& md = local_file->md;
  if (!md) co_return fail(md.error());
  if (!md->is_file()) co_return fail(FilesError::failure(ErrorCode::not_a_file, "that is not a file"));
  const std::uint64_t size = md->size;
  const std::uint64_t modified = unix_seconds(md->modified);
  progress.total.store(size);

  std::optional<Exchange> exchange;
  std::uint64_t offset = 0;
  std::string attempt_name = name;
  // Each try is a new request on a new stream. Under keep_both the plain name is followed by
  // numbers 1 to 99, so 100 tries at most; the number is added to the original name, so numbers do
  // not pile up.
  for (std::uint32_t retries = 0;;) {
    Request request = req::Upload{remote_dir, attempt_name, size, modified, policy == ConflictPolicy::overwrite};
    auto ex = co_await remote_request(connection, request);
    if (ex) {
      auto* ready = std::get_if<resp::UploadReady>(&ex->answer);
      if (!ready) co_return fail(unexpected_answer());
      // Guards the unsigned size - offset below: size 100 and offset 120 would wrap to nearly
      // 2^64. An offset equal to size is allowed and leaves only hashing to do.
      if (ready->offset > size)
        co_return fail(FilesError::protocol("the other PC asked to resume beyond the end of the file"));
      offset = ready->offset;
      exchange = std::move(*ex);
      break;
    }
    // A name that is taken, or being written by another transfer, moves on to the next number.
    bool taken = ex.error().is_failure(ErrorCode::exists) || ex.error().is_failure(ErrorCode::busy);
    if (taken && policy == ConflictPolicy::keep_both && retries < 99) {
      ++retries;
      attempt_name = numbered_file_name(name, retries);
      continue;
    }
    co_return fail(ex.error());
  }

  auto& file = *local_file->file;
  if (!file) co_return fail(file.error());
  detail::Sha256 sha;
  auto& send = *exchange->stream.send;
  detail::ChunkGate gate = [&flags] { return wait_while_paused(flags); };
  // The run hashes the kept prefix first, in a job of its own before the first pause point.
  progress.done.store(offset);
  const detail::CountChunk count = [&progress](std::size_t n) { progress.done.fetch_add(n); };
  // The newly opened file is read from its start: with size 1000 and offset 400, the run hashes
  // 400 bytes, then hashes and sends 600. A file that has shrunk meanwhile fails as changed; one
  // that has grown is sent only up to size.
  auto sent = co_await detail::send_run(send, offset, size - offset, *file, sha, gate, count);
  if (!sent) co_return fail(sent.error());

  const std::string local = detail::hex_final(sha);
  Request digest = req::Digest{local};
  if (auto w = co_await write_frame(send, digest); !w) co_return fail(w.error());
  auto answer = co_await read_response_frame(*exchange->stream.recv);
  if (!answer) co_return fail(answer.error());
  if (auto* e = std::get_if<resp::Error>(&*answer)) co_return fail(FilesError::failure(e->code, e->message));
  auto* done = std::get_if<resp::Done>(&*answer);
  if (!done) co_return fail(unexpected_answer());
  if (done->sha256 != local) co_return fail(FilesError::integrity());
  co_return TransferOutcome{done->path, local, size, offset};
}

}  // namespace tw::files
