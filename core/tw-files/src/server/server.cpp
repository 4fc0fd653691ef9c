/*
 * Serves one request per stream. files_server reads the request frame and checks the session's
 * grant, then serve hands the request to a handler that writes its own answer or error frame; the
 * send side is finished last, whatever the outcome. Handlers test the secure folder before they
 * look at the disk, and pass their file calls to blocking. Downloads differ from the other
 * answers, since raw bytes stand between their start frame and their digest frame.
 */
#include "tw/files/server.hpp"

#include <optional>
#include <vector>

#include "blocking.hpp"
#include "byte_run.hpp"
#include "server/secure_guard.hpp"
#include "server/server_util.hpp"
#include "sha256.hpp"
#include "tw/files/fsview.hpp"
#include "tw/files/names.hpp"

namespace tw::files {

namespace asio = boost::asio;
using detail::answer_error;
using detail::answer_failure;
using detail::blocking;

namespace {

asio::awaitable<FilesResult<void>> serve_list(tw::io::AsyncWriteStream& send, const ServerConfig& config,
                                              std::string path) {
  if (detail::inside_secure_folder(config, path)) {
    co_return co_await answer_error(send, ErrorCode::denied, "access to that folder is denied");
  }
  auto listing = co_await list_folder(config.fs, path);
  if (!listing) {
    co_return co_await answer_failure(send, listing.error());
  }
  Response r = std::move(*listing);
  co_return co_await write_frame(send, r);
}

asio::awaitable<FilesResult<void>> serve_stat(tw::io::AsyncWriteStream& send, const ServerConfig& config,
                                              std::string path) {
  if (detail::inside_secure_folder(config, path)) {
    co_return co_await answer_error(send, ErrorCode::denied, detail::kOsDenied);
  }
  // The lambda holds path and config by reference. That works because the coroutine frame keeps
  // path alive while this co_await is suspended, and the caller keeps config.
  auto stat = [&] { return config.fs.metadata(path, true); };
  auto md = co_await blocking(std::move(stat));
  if (!md) {
    co_return co_await answer_failure(send, md.error());
  }
  // A folder is reported with size 0, whatever size the file system gives for it.
  Response r = resp::Stat{md->is_dir() ? 0 : md->size, unix_seconds(md->modified), md->is_dir()};
  co_return co_await write_frame(send, r);
}

asio::awaitable<FilesResult<void>> serve(tw::io::AsyncReadStream& recv, tw::io::AsyncWriteStream& send,
                                         const ServerConfig& config, Request& request) {
  // The case numbers are positions in the Request variant. Reordering its alternatives would send
  // requests to the wrong branch, where std::get throws.
  switch (request.index()) {
    case 0: {
      Response r = resp::Roots{file_roots()};
      co_return co_await write_frame(send, r);
    }
    case 1: {
      co_return co_await serve_list(send, config, std::get<req::List>(request).path);
    }
    case 2: {
      co_return co_await serve_stat(send, config, std::get<req::Stat>(request).path);
    }
    case 3: {
      auto& m = std::get<req::Mkdir>(request);
      auto done = co_await make_folder(config, m.dir, m.name);
      if (!done) {
        co_return co_await answer_failure(send, done.error());
      }
      Response r = std::move(*done);
      co_return co_await write_frame(send, r);
    }
    case 4: {
      auto& d = std::get<req::Download>(request);
      co_return co_await send_file(send, config, d.path, d.offset);
    }
    case 5: {
      co_return co_await files_upload(recv, send, config, std::get<req::Upload>(request));
    }
    // A digest ends up here because it has a meaning only after an upload's bytes, where
    // files_upload reads it itself.
    default: {
      co_return co_await answer_error(send, ErrorCode::protocol, "unexpected digest");
    }
  }
}

}  // namespace

asio::awaitable<FilesResult<void>> files_server(tw::io::AsyncReadStream& recv, tw::io::AsyncWriteStream& send,
                                                bool files_allowed, const ServerConfig& config) {
  auto request = co_await read_request_frame(recv);
  if (!request) {
    // An unreadable request gets no answer: the send side just ends.
    auto ignored = co_await send.finish();
    (void)ignored;
    co_return fail(request.error());
  }
  FilesResult<void> result;
  // The grant is checked after the request has been read, so a refused viewer still gets an answer
  // to what it sent.
  if (!files_allowed) {
    result = co_await answer_error(send, ErrorCode::denied, "file access was not granted for this session");
  } else {
    result = co_await serve(recv, send, config, *request);
  }
  auto ignored = co_await send.finish();
  (void)ignored;
  co_return result;
}

asio::awaitable<FilesResult<resp::Done>> make_folder(const ServerConfig& config, std::string dir, std::string name) {
  // The name is checked before it is joined to the folder, so one like a/b never becomes part of a
  // path.
  if (auto ok = validate_file_name(name); !ok) co_return fail(ok.error());
  auto target = join_path(dir, name);
  if (detail::inside_secure_folder(config, target))
    co_return fail(FilesError::failure(ErrorCode::denied, detail::kOsDenied));
  auto stat = [&] { return config.fs.metadata(dir, true); };
  auto md = co_await blocking(std::move(stat));
  // Every failure to read the folder's metadata gets this one answer, not only a missing folder.
  if (!md || !md->is_dir())
    co_return fail(FilesError::failure(ErrorCode::not_a_directory, "the destination folder does not exist"));
  auto create = [&]() -> FilesResult<void> {
    auto r = config.fs.create_dir(target);
    if (r || r.error().io_kind() != IoKind::already_exists) return r;
    // Something of that name exists: a folder means the work is already done.
    auto existing = config.fs.metadata(target, true);
    // The first error is kept unless a folder is there, so a plain file of that name is still
    // reported as already existing.
    if (existing && existing->is_dir()) return {};
    return r;
  };
  auto made = co_await blocking(std::move(create));
  if (!made) co_return fail(made.error());
  co_return resp::Done{lossy_utf8(target), ""};
}

asio::awaitable<FilesResult<void>> send_file(tw::io::AsyncWriteStream& send, const ServerConfig& config,
                                             std::string path, std::uint64_t offset) {
  // The checks and the opening are one job (a hand-off each would cost a small file more than
  // its reads); their answers keep their order.
  struct Opened {
    bool secure = false;
    FilesResult<Metadata> md;
    std::optional<FilesResult<File>> file;
  };
  auto open = [&]() -> FilesResult<Opened> {
    // The empty Metadata only fills the field: secure is tested first and ends the request.
    if (detail::inside_secure_folder(config, path)) return Opened{true, Metadata{}, std::nullopt};
    Opened o{false, config.fs.metadata(path, true), std::nullopt};
    // The file is opened only if none of the refusals below applies; otherwise the optional stays
    // empty.
    if (o.md && o.md->is_file() && offset <= o.md->size) o.file = config.fs.open_read(path);
    return o;
  };
  auto opened = co_await blocking(std::move(open));
  if (!opened) {
    co_return co_await answer_failure(send, opened.error());
  }
  if (opened->secure) {
    co_return co_await answer_error(send, ErrorCode::denied, detail::kOsDenied);
  }
  auto& md = opened->md;
  if (!md) {
    co_return co_await answer_failure(send, md.error());
  }
  if (!md->is_file()) {
    co_return co_await answer_error(send, ErrorCode::not_a_file, "that is not a file");
  }
  // An offset equal to the size is accepted: at 5 of 5 bytes the run has length 0 and the digest
  // still follows.
  if (offset > md->size) {
    co_return co_await answer_error(send, ErrorCode::changed, "the file is smaller than the resume position");
  }
  // The optional has a value here, because the returns above cover each case in which open left it
  // empty.
  auto& file = *opened->file;
  if (!file) {
    co_return co_await answer_failure(send, file.error());
  }

  const std::uint64_t size = md->size;
  Response start = resp::DownloadStart{size, unix_seconds(md->modified), offset};
  auto w = co_await write_frame(send, start);
  if (!w) co_return w;

  // From here on the viewer counts raw bytes: no frame but the digest may follow, so every failure
  // just ends the stream short.
  detail::Sha256 sha;
  const detail::ChunkGate no_gate;
  const detail::CountChunk no_count = [](std::size_t) {};
  // The length comes from the size announced in the start frame: for 10 bytes resumed at 4, the
  // run is 6 bytes.
  auto sent = co_await detail::send_run(send, offset, size - offset, *file, sha, no_gate, no_count);
  if (!sent) co_return sent;
  Response digest = resp::Digest{detail::hex_final(sha)};
  co_return co_await write_frame(send, digest);
}

}  // namespace tw::files
