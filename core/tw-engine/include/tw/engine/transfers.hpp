#pragma once
/// The engine's list of file transfers and the worker tasks that run them: at most two move bytes
/// at a time; each ends with a state and the text the user sees.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tw/engine/transfer_info.hpp"
#include "tw/files/client.hpp"
#include "tw/files/error.hpp"

namespace tw::engine {

/// What a queued transfer shares with its worker.
struct Enqueued {
  std::uint64_t id = 0;
  std::shared_ptr<tw::files::TransferFlags> flags;
  std::shared_ptr<tw::files::TransferProgress> progress;
};

inline constexpr std::size_t kMaxUnfinishedTransfers = 5000;

/// The text the transfer list shows for a failed transfer.
std::string transfer_failure_text(const tw::files::FilesError& e);

class TransferTable {
public:
  /// Receives the whole list after every change (the engine turns it into a "transfers" event).
  using Publish = std::function<void(std::vector<TransferInfo>)>;

  TransferTable(boost::asio::any_io_executor executor, std::size_t permits = 2, Publish publish = {});
  ~TransferTable();
  TransferTable(const TransferTable&) = delete;
  TransferTable& operator=(const TransferTable&) = delete;

  /// Queues a record; none when 5000 are queued, running or paused.
  std::optional<Enqueued> enqueue(std::string session, TransferDirection direction, std::string name,
                                  std::string target, std::uint64_t total);
  void mark_running(std::uint64_t id);
  void pause(std::uint64_t id);
  void resume(std::uint64_t id);
  void cancel(std::uint64_t id);
  void cancel_session(const std::string& session);
  /// Drops every done, failed and cancelled record and publishes the list.
  void clear_finished();
  /// Records the end of a transfer and publishes the list.
  void finish(std::uint64_t id, const tw::files::FilesResult<tw::files::TransferOutcome>& result);
  std::vector<TransferInfo> list() const;

  /// Waits for one of the permits; false once the permits are closed.
  boost::asio::awaitable<bool> acquire_permit();
  void release_permit();
  /// Wakes every waiting worker with a refusal (the engine is shutting down).
  void close_permits();

private:
  struct Record {
    TransferInfo info;
    std::shared_ptr<tw::files::TransferFlags> flags;
    std::shared_ptr<tw::files::TransferProgress> progress;
  };
  Record* find(std::uint64_t id);
  void publish();

  struct Permits;
  std::unique_ptr<Permits> permits_;
  Publish publish_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::atomic<std::uint64_t> next_id_{1};
};

/// Inputs of one worker; the shared ones are held until the worker ends.
struct TransferJob {
  std::shared_ptr<TransferTable> table;
  std::uint64_t id = 0;
  std::shared_ptr<tw::files::TransferFlags> flags;
  std::shared_ptr<tw::files::TransferProgress> progress;
  std::shared_ptr<tw::files::FilesConnection> connection;
  tw::files::ConflictPolicy policy = tw::files::ConflictPolicy::keep_both;
  tw::files::ClientOptions options;
};

/// The task body of a download: waits for a permit, runs it, records the result.
boost::asio::awaitable<void> run_download(TransferJob job, std::string remote_path, std::string local_target);
/// The task body of an upload.
boost::asio::awaitable<void> run_upload(TransferJob job, std::string local_path, std::string remote_dir,
                                        std::string name);

}  // namespace tw::engine
