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

}  // namespace

asio::awaitable<FilesResult<void>> files_upload(tw::io::AsyncReadStream& recv, tw::io::AsyncWriteStream& send,
                                                const ServerConfig& config, const req::Upload& request) {
  const auto& fs = config.fs;
  if (auto ok = validate_file_name(request.name); !ok) co_return co_await answer_failure(send, ok.error());
  const std::string target = join_path(request.dir, request.name);
  if (detail::inside_secure_folder(config, target))
    co_return co_await answer_error(send, ErrorCode::denied, detail::kOsDenied);

  auto dir_md = co_await blocking([&] { return fs.metadata(request.dir, true); });
  if (!dir_md || !dir_md->is_dir())
    co_return co_await answer_error(send, ErrorCode::not_a_directory, "the destination folder does not exist");

  if (!request.overwrite) {
    auto existing = co_await blocking([&] { return fs.metadata(target, true); });
    if (existing) co_return co_await answer_error(send, ErrorCode::exists, "a file with that name already exists");
  }

  const std::string part = path_with_suffix(target, kPartSuffix);
  const std::string meta = path_with_suffix(target, kPartMetaSuffix);

  // One writer per target: a second upload of the same file now would share the partial file.
  auto reservation = detail::reserve_target(detail::target_key(request.dir, request.name));
  if (!reservation.held()) co_return co_await answer_error(send, ErrorCode::busy, kBusy);

  // Everything up to `upload_ready` runs as one job; a failure here is answered, so the viewer
  // sees the cause rather than a stream that just ends.
  detail::Sha256 sha;
  auto prepared = co_await blocking([&] {
    auto resumable = [&](std::string_view text) {
      auto m = deserialize_part_meta(text);
      return m && m->size == request.size && m->modified == request.modified;
    };
    return detail::open_partial_file(fs, part, meta, request.size, resumable,
                                     serialize_part_meta({request.size, request.modified}), sha);
  });
  if (!prepared) co_return co_await answer_failure(send, prepared.error());
  if (!*prepared) co_return co_await answer_error(send, ErrorCode::busy, kBusy);
  File& file = (*prepared)->file;
  const std::uint64_t offset = (*prepared)->offset;

  Response ready = resp::UploadReady{offset};
  if (auto w = co_await write_frame(send, ready); !w) co_return w;

  // The sync after the last byte runs in the job that writes it.
  auto received = co_await detail::receive_run(recv, request.size - offset, file, sha, true, {}, [](std::size_t) {});
  if (!received) co_return fail(received.error());
  // The viewer stopped: keep what arrived for the next attempt, answer nothing.
  if (!received->complete) co_return FilesResult<void>{};
  if (!received->synced) co_return co_await answer_failure(send, received->synced.error());

  auto digest = co_await read_request_frame(recv);
  if (!digest || !std::holds_alternative<req::Digest>(*digest))
    co_return co_await answer_error(send, ErrorCode::protocol, "the final checksum is missing");
  const std::string local = sha.hex_final();
  if (!equal_ignoring_ascii_case(local, std::get<req::Digest>(*digest).sha256)) {
    co_await blocking([&]() -> FilesResult<void> {
      (void)fs.remove_file(part);
      (void)fs.remove_file(meta);
      return {};
    });
    co_return co_await answer_error(send, ErrorCode::integrity, "the received file does not match its checksum");
  }

  // rename(2) replaces an existing target atomically; the old file stays until the new one is whole.
  auto placed = co_await blocking([&]() -> FilesResult<void> {
    if (auto r = fs.rename(part, target); !r) return r;
    (void)fs.remove_file(meta);
    return {};
  });
  if (!placed) co_return co_await answer_failure(send, placed.error());

  Response done = resp::Done{lossy_utf8(target), local};
  co_return co_await write_frame(send, done);
}

}  // namespace tw::files
