#pragma once
/// The host's file server: serves one file-transfer exchange per stream the viewer opens.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tw/common/async_stream.hpp"
#include "tw/files/error.hpp"
#include "tw/files/fs.hpp"
#include "tw/files/protocol.hpp"

namespace tw::files {

/// What the host's file server needs besides the stream.
struct ServerConfig {
  /// The application's data directory; its "secure" folder (the secure store's sealed entries and
  /// master key, plain files on this platform) is never read, written or listed for a viewer.
  std::string data_dir;
  Fs fs;
};

/// Serves exactly one exchange on one stream and finishes the send side. The caller discards the
/// result: whatever the viewer learns, it learns from the stream.
boost::asio::awaitable<FilesResult<void>> files_server(tw::io::AsyncReadStream& recv, tw::io::AsyncWriteStream& send,
                                                       bool files_allowed, const ServerConfig& config);

/// Creates `name` in `dir` (an existing folder counts as created).
boost::asio::awaitable<FilesResult<resp::Done>> make_folder(const ServerConfig& config, std::string dir,
                                                            std::string name);

/// Serves a download: `download_start`, the raw bytes from `offset`, `digest`.
boost::asio::awaitable<FilesResult<void>> send_file(tw::io::AsyncWriteStream& send, const ServerConfig& config,
                                                    std::string path, std::uint64_t offset);

/// Serves an upload: `upload_ready`, the viewer's raw bytes and digest, then `done` or `error`.
boost::asio::awaitable<FilesResult<void>> files_upload(tw::io::AsyncReadStream& recv, tw::io::AsyncWriteStream& send,
                                                       const ServerConfig& config, const req::Upload& request);

inline constexpr std::size_t kMaxFileStreams = 4;

/// The host session's part in file transfer: every bidirectional stream the viewer opens after the
/// control stream comes here. At most four are served at once; a further one is dropped unread and
/// unanswered. Tasks end with their streams (when the connection closes) or with `stop()`.
class FilesStreamHarness {
public:
  /// `on_refused` receives "files" after each exchange of a session without file access.
  FilesStreamHarness(boost::asio::any_io_executor executor, ServerConfig config, bool files_allowed,
                     std::function<void(std::string_view feature)> on_refused = {});
  ~FilesStreamHarness();
  FilesStreamHarness(const FilesStreamHarness&) = delete;
  FilesStreamHarness& operator=(const FilesStreamHarness&) = delete;

  /// Takes one new stream; false when it was dropped because four are being served.
  bool accept(std::unique_ptr<tw::io::AsyncReadStream> recv, std::unique_ptr<tw::io::AsyncWriteStream> send);
  /// Streams being served now.
  std::size_t active() const;
  /// Ends every running exchange.
  void stop();

  /// What the harness and its tasks share (defined where they are).
  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace tw::files
