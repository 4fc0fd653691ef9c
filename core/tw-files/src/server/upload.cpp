#include <optional>
#include <vector>

#include "blocking.hpp"
#include "byte_run.hpp"
#include "partial_file.hpp"
#include "registry.hpp"
#include "server/secure_guard.hpp"
#include "server/server_util.hpp"
#include "sha256.hpp"
#include "tw/files/names.hpp"
#include "tw/files/server.hpp"

namespace tw::files {

namespace asio = boost::asio;
using detail::answer_error;
using detail::answer_failure;
using detail::blocking;

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const char* const kBusy = "another transfer is writing that file";

// What the checks before `upload_ready` came to: a refusal to answer, or the reserved and opened
// partial file.
struct Prepared {
  std::optional<resp::Error> refusal;
  detail::Reservation reservation;
  std::optional<detail::PartialFile> partial;
};

}  // namespace

asio::awaitable<FilesResult<void>> files_upload(tw::io::AsyncReadStream& recv, tw::io::AsyncWriteStream& send,
                                                const ServerConfig& config, const req::Upload& request) {
  const auto& fs = config.fs;
  if (auto ok = validate_file_name(request.name); !ok) {
    co_return co_await answer_failure(send, ok.error());
  }
  const std::string target = join_path(request.dir, request.name);
  const std::string part = path_with_suffix(target, kPartSuffix);
  const std::string meta = path_with_suffix(target, kPartMetaSuffix);

  // Every check and the partial file up to `upload_ready` are one job: a hand-off to the pool and
  // back per step would cost a small file more than its disk work. A failure here is answered, so
  // the viewer sees the cause rather than a stream that just ends.
  detail::Sha256 sha;
  auto prepare = [&]() -> FilesResult<Prepared> {
    Prepared p;
    auto refuse = [&p](ErrorCode code, std::string message) {
      p.refusal = resp::Error{code, std::move(message)};
      return std::move(p);
    };
    if (detail::inside_secure_folder(config, target)) return refuse(ErrorCode::denied, detail::kOsDenied);
    auto dir_md = fs.metadata(request.dir, true);
    if (!dir_md || !dir_md->is_dir())
      return refuse(ErrorCode::not_a_directory, "the destination folder does not exist");
    if (!request.overwrite && fs.metadata(target, true))
      return refuse(ErrorCode::exists, "a file with that name already exists");
    // One writer per target: a second upload of the same file now would share the partial file.
    p.reservation = detail::reserve_target(detail::target_key(*dir_md, request.name));
    if (!p.reservation.held()) return refuse(ErrorCode::busy, kBusy);
    auto resumable = [&](std::string_view text) {
      auto m = deserialize_part_meta(text);
      return m && m->size == request.size && m->modified == request.modified;
    };
    auto opened = detail::open_partial_file(fs, part, meta, request.size, resumable,
                                            serialize_part_meta({request.size, request.modified}), sha);
    if (!opened) return fail(opened.error());
    if (!*opened) return refuse(ErrorCode::busy, kBusy);
    p.partial = std::move(**opened);
    return p;
  };
  auto prepared = co_await blocking(std::move(prepare));
  if (!prepared) {
    co_return co_await answer_failure(send, prepared.error());
  }
  if (prepared->refusal) {
    co_return co_await answer_error(send, prepared->refusal->code, prepared->refusal->message);
  }
  File& file = prepared->partial->file;
  const std::uint64_t offset = prepared->partial->offset;

  Response ready = resp::UploadReady{offset};
  if (auto w = co_await write_frame(send, ready); !w) co_return w;

  // The sync after the last byte runs in the job that writes it.
  const detail::ChunkGate no_gate;
  const detail::CountChunk no_count = [](std::size_t) {};
  auto received = co_await detail::receive_run(recv, request.size - offset, file, sha, true, no_gate, no_count);
  if (!received) co_return fail(received.error());
  // The viewer stopped: keep what arrived for the next attempt, answer nothing.
  if (!received->complete) co_return FilesResult<void>{};
  if (!received->synced) {
    co_return co_await answer_failure(send, received->synced.error());
  }

  auto digest = co_await read_request_frame(recv);
  if (!digest || !std::holds_alternative<req::Digest>(*digest)) {
    co_return co_await answer_error(send, ErrorCode::protocol, "the final checksum is missing");
  }
  const std::string local = detail::hex_final(sha);
  if (!equal_ignoring_ascii_case(local, std::get<req::Digest>(*digest).sha256)) {
    auto discard = [&]() -> FilesResult<void> {
      (void)fs.remove_file(part);
      (void)fs.remove_file(meta);
      return {};
    };
    co_await blocking(std::move(discard));
    co_return co_await answer_error(send, ErrorCode::integrity, "the received file does not match its checksum");
  }

  // rename(2) replaces an existing target atomically; the old file stays until the new one is whole.
  auto place = [&]() -> FilesResult<void> {
    if (auto r = fs.rename(part, target); !r) return r;
    (void)fs.remove_file(meta);
    return {};
  };
  auto placed = co_await blocking(std::move(place));
  if (!placed) {
    co_return co_await answer_failure(send, placed.error());
  }

  Response done = resp::Done{lossy_utf8(target), local};
  co_return co_await write_frame(send, done);
}

}  // namespace tw::files
