#pragma once
/// The engine's list of file transfers and the worker tasks that run them: at most two move bytes
/// at a time, a ticker keeps speed and time left current and publishes the list every 300 ms while
/// anything is unfinished, and each transfer ends with a state and the text the user sees.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "events/event_log.hpp"
#include "tw/engine/transfer_info.hpp"
#include "tw/files/client.hpp"
#include "tw/files/error.hpp"

namespace tw::async {
class TimeSource;
}

namespace tw::engine {

class EventLog;

/// What a queued transfer shares with its worker.
struct Enqueued {
  std::uint64_t id = 0;
  std::shared_ptr<tw::files::TransferFlags> flags;
  std::shared_ptr<tw::files::TransferProgress> progress;
};

inline constexpr std::size_t kMaxUnfinishedTransfers = 5000;
/// How often the list is published while anything is unfinished.
inline constexpr std::chrono::milliseconds kTransferTick{300};
/// Up to this many records, the end of every transfer publishes the list at once; a longer list is
/// published by the ticker while others are unfinished, and at once when the last one ends.
inline constexpr std::size_t kPublishEachFinishUpTo = 256;
/// The speed is the progress over this much time.
inline constexpr std::chrono::seconds kSpeedWindow{3};

/// The text the transfer list shows for a failed transfer.
std::string transfer_failure_text(const tw::files::FilesError& e);

class TransferTable {
public:
  /// Receives the whole list (the engine turns it into a "transfers" event); never called with
  /// the table's lock held.
  using Publish = std::function<void(std::vector<TransferInfo>)>;

  /// Starts the ticker on `executor`. The ticker reads and waits on `time` (the steady clock when
  /// none is given); it ends when the table goes.
  TransferTable(boost::asio::any_io_executor executor, std::size_t permits = 2, Publish publish = {},
                std::shared_ptr<async::TimeSource> time = nullptr);
  ~TransferTable();
  TransferTable(const TransferTable&) = delete;
  TransferTable& operator=(const TransferTable&) = delete;

  /// Where the workers and the ticker run.
  const boost::asio::any_io_executor& executor() const;

  /// Queues a record; none when 5000 are queued, running or paused. Publishes nothing.
  std::optional<Enqueued> enqueue(std::string session, TransferDirection direction, std::string name,
                                  std::string target, std::uint64_t total);
  /// How many more records `enqueue` would take now.
  std::size_t room() const;
  /// Queued to running (the worker got a slot); publishes nothing.
  void mark_running(std::uint64_t id);
  // These publish the list afterwards, even when they changed nothing.
  void pause(std::uint64_t id);
  void resume(std::uint64_t id);
  void cancel(std::uint64_t id);
  /// Cancels every unfinished transfer of a session, then publishes the list once (not at all
  /// when the session has no transfer).
  void cancel_session(const std::string& session);
  /// Drops every done, failed and cancelled record.
  void clear_finished();
  /// Records the end of a transfer and publishes the list (see `kPublishEachFinishUpTo`).
  void finish(std::uint64_t id, const tw::files::FilesResult<tw::files::TransferOutcome>& result);
  std::vector<TransferInfo> list() const;

  /// Updates speed and time left of the running transfers, then publishes the list when `force`
  /// is set or anything is unfinished.
  void tick(bool force);

  /// Waits for one of the permits; false once the permits are closed.
  boost::asio::awaitable<bool> acquire_permit();
  void release_permit();
  /// Wakes every waiting worker with a refusal (the engine is shutting down).
  void close_permits();

private:
  struct State;
  struct Ticker;
  std::shared_ptr<State> state_;  // the ticker holds it weakly
  std::unique_ptr<Ticker> ticker_;
};

/// A `Publish` that queues the list as a "transfers" event.
TransferTable::Publish publish_to(std::shared_ptr<EventLog> events);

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

/// Queues the upload of one local file into the folder `remote_dir` of the other PC under `name`
/// and starts its worker on `executor`, the one the connection belongs to (the table's when
/// empty); none (and nothing started) when the table has no room. `local_path` is used byte for
/// byte.
std::optional<std::uint64_t> start_upload(const std::shared_ptr<TransferTable>& table,
                                          boost::asio::any_io_executor executor,
                                          std::shared_ptr<tw::files::FilesConnection> connection, std::string session,
                                          std::string local_path, std::string remote_dir, std::string name,
                                          std::uint64_t size, tw::files::ConflictPolicy policy,
                                          tw::files::ClientOptions options = {});

/// Queues the download of one remote file to `local_path` (its last component is the name shown)
/// and starts its worker on `executor` as `start_upload` does; none when the table has no room.
std::optional<std::uint64_t> start_download(const std::shared_ptr<TransferTable>& table,
                                            boost::asio::any_io_executor executor,
                                            std::shared_ptr<tw::files::FilesConnection> connection, std::string session,
                                            std::string remote_path, std::string local_path, std::uint64_t size,
                                            tw::files::ConflictPolicy policy, tw::files::ClientOptions options = {});

}  // namespace tw::engine
