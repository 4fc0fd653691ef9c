#pragma once
/// The viewer's side of file transfer: browsing calls, downloads and uploads over the session's
/// connection, one stream per exchange.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tw/common/async_stream.hpp"
#include "tw/files/entry.hpp"
#include "tw/files/error.hpp"
#include "tw/files/fs.hpp"
#include "tw/files/protocol.hpp"

namespace tw::files {

/// Both halves of one bidirectional stream.
struct BiStream {
  std::unique_ptr<tw::io::AsyncWriteStream> send;
  std::unique_ptr<tw::io::AsyncReadStream> recv;
};

/// The viewer session's connection as file transfer uses it; shared by every browsing call and
/// transfer of the session, and may outlive it (streams then fail to open).
class FilesConnection {
public:
  virtual ~FilesConnection() = default;
  /// Opens a new bidirectional stream; writes nothing on it.
  virtual boost::asio::awaitable<tw::io::IoResult<BiStream>> open_files_stream() = 0;
};

enum class ConflictPolicy : std::uint8_t { fail = 0, overwrite = 1, keep_both = 2 };

/// Set by the engine's transfer table, read by the transfer before every chunk.
struct TransferFlags {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> paused{false};
};

/// Written by the transfer, read by the table's progress tick.
struct TransferProgress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
};

struct TransferOutcome {
  std::string path;
  std::string sha256;
  std::uint64_t total = 0;
  std::uint64_t resumed_from = 0;
  friend bool operator==(const TransferOutcome&, const TransferOutcome&) = default;
};

/// Local file-system access of the client (a seam for tests).
struct ClientOptions {
  Fs fs;
};

/// An open exchange after its first answer.
struct Exchange {
  BiStream stream;
  Response answer;
};

/// Opens a stream, sends the request and reads the first answer; an `error` answer is a `Failure`.
boost::asio::awaitable<FilesResult<Exchange>> remote_request(FilesConnection& connection, const Request& request);

boost::asio::awaitable<FilesResult<std::vector<Entry>>> remote_roots(FilesConnection& connection);
/// The host's listing, without entries whose names this side refuses.
boost::asio::awaitable<FilesResult<Listing>> remote_list(FilesConnection& connection, std::string path);
boost::asio::awaitable<FilesResult<resp::Stat>> remote_stat(FilesConnection& connection, std::string path);
/// The created folder's path as the host reports it.
boost::asio::awaitable<FilesResult<std::string>> remote_mkdir(FilesConnection& connection, std::string dir,
                                                              std::string name);

/// Downloads one remote file to `local_target`, resuming a matching partial file.
boost::asio::awaitable<FilesResult<TransferOutcome>> download_file(FilesConnection& connection, std::string remote_path,
                                                                   std::string local_target, ConflictPolicy policy,
                                                                   TransferProgress& progress,
                                                                   const TransferFlags& flags, ClientOptions options);
/// With the default options. Overloads rather than default arguments: an aggregate default would
/// be built inside the caller's `co_await`, which GCC 12 destroys twice.
inline boost::asio::awaitable<FilesResult<TransferOutcome>> download_file(
    FilesConnection& connection, std::string remote_path, std::string local_target, ConflictPolicy policy,
    TransferProgress& progress, const TransferFlags& flags) {
  return download_file(connection, std::move(remote_path), std::move(local_target), policy, progress, flags,
                       ClientOptions{});
}

/// Uploads one local file into the remote folder under `name`.
boost::asio::awaitable<FilesResult<TransferOutcome>> upload_file(FilesConnection& connection, std::string local_path,
                                                                 std::string remote_dir, std::string name,
                                                                 ConflictPolicy policy, TransferProgress& progress,
                                                                 const TransferFlags& flags, ClientOptions options);
inline boost::asio::awaitable<FilesResult<TransferOutcome>> upload_file(FilesConnection& connection,
                                                                        std::string local_path, std::string remote_dir,
                                                                        std::string name, ConflictPolicy policy,
                                                                        TransferProgress& progress,
                                                                        const TransferFlags& flags) {
  return upload_file(connection, std::move(local_path), std::move(remote_dir), std::move(name), policy, progress, flags,
                     ClientOptions{});
}

/// Waits in 100 ms steps while paused; `Cancelled` once cancelled.
boost::asio::awaitable<FilesResult<void>> wait_while_paused(const TransferFlags& flags);

/// Whether a read record equals the expected one in every field; a read failure is passed on.
std::expected<bool, std::string> part_meta_matches(const std::expected<DownloadPartMeta, std::string>& read,
                                                   const DownloadPartMeta& expected);

}  // namespace tw::files
