/*
 * Queues file transfers and runs each one as a detached coroutine. The start functions enter a
 * record in the transfer table, put its id, flags and progress into a job, and hand a worker to
 * the connection's executor; they return the id without waiting for the transfer. The worker waits
 * for a permit from the same table, runs the upload or download, and writes the result back under
 * that id.
 */
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "transfers/transfers.hpp"
#include "tw/common/async/task_failure.hpp"
#include "tw/files/names.hpp"

namespace tw::engine {

namespace asio = boost::asio;

namespace {

// The frame both directions share: permit, cancelled check, running, body, finish, permit back.
template <class Body>
asio::awaitable<void> run_worker(TransferJob& job, Body body) {
  // Without a permit there is nothing to give back, so this exit must not call release_permit.
  if (!co_await job.table->acquire_permit()) co_return;
  // The wait for a permit can be long; a cancel that came meanwhile is caught here, before the
  // record turns running.
  if (job.flags->cancelled.load()) {
    job.table->release_permit();
    co_return;
  }
  job.table->mark_running(job.id);
  // A body that throws must still end its record and give its permit back, or the slot is lost
  // for good and the record stays "running"; the exception then goes on to the failure hook.
  std::exception_ptr escaped;
  // A placeholder: either the body's own result or the branch for an escaped exception overwrites
  // it before finish.
  tw::files::FilesResult<tw::files::TransferOutcome> result = std::unexpected(tw::files::FilesError::cancelled());
  try {
    result = co_await body();
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) {
    result = std::unexpected(
        async::is_cancellation(escaped)
            ? tw::files::FilesError::cancelled()
            : tw::files::FilesError::io(tw::files::IoKind::other, "the transfer stopped on an internal error: " +
                                                                      async::describe_exception(escaped)));
  }
  // The record ends before the permit goes back, so the next worker starts only once this one is
  // recorded. The rethrow comes last, since nothing after it would run.
  job.table->finish(job.id, result);
  job.table->release_permit();
  if (escaped) std::rethrow_exception(escaped);
}

// Nobody waits for a worker; what escapes one goes to the task-failure hook. A worker uses the
// session's connection, so it runs on the connection's executor.
void spawn_worker(const std::shared_ptr<TransferTable>& table, asio::any_io_executor executor,
                  asio::awaitable<void> worker) {
  // An empty executor cannot run a coroutine, so the table's own takes its place.
  if (!executor) executor = table->executor();
  asio::co_spawn(std::move(executor), std::move(worker), [](std::exception_ptr e) {
    if (e) async::report_task_failure(e);
  });
}

}  // namespace

// Taken by value, because the worker may run after its starter has returned. The arguments live in
// this coroutine's frame, which lasts until run_worker is done, so the body may capture them by
// reference.
asio::awaitable<void> run_download(TransferJob job, std::string remote_path, std::string local_target) {
  auto body = [&]() {
    return tw::files::download_file(*job.connection, remote_path, local_target, job.policy, *job.progress, *job.flags,
                                    job.options);
  };
  co_await run_worker(job, body);
}

asio::awaitable<void> run_upload(TransferJob job, std::string local_path, std::string remote_dir, std::string name) {
  auto body = [&]() {
    return tw::files::upload_file(*job.connection, local_path, remote_dir, name, job.policy, *job.progress, *job.flags,
                                  job.options);
  };
  co_await run_worker(job, body);
}

std::optional<std::uint64_t> start_upload(const std::shared_ptr<TransferTable>& table, asio::any_io_executor executor,
                                          std::shared_ptr<tw::files::FilesConnection> connection, std::string session,
                                          std::string local_path, std::string remote_dir, std::string name,
                                          std::uint64_t size, tw::files::ConflictPolicy policy,
                                          tw::files::ClientOptions options) {
  // Name and folder are passed without std::move because the worker still needs them below.
  auto queued = table->enqueue(std::move(session), TransferDirection::upload, name, remote_dir, size);
  if (!queued) return std::nullopt;
  TransferJob job{table,  queued->id,        queued->flags, queued->progress, std::move(connection),
                  policy, std::move(options)};
  spawn_worker(table, std::move(executor),
               run_upload(std::move(job), std::move(local_path), std::move(remote_dir), std::move(name)));
  return queued->id;
}

std::optional<std::uint64_t> start_download(const std::shared_ptr<TransferTable>& table, asio::any_io_executor executor,
                                            std::shared_ptr<tw::files::FilesConnection> connection, std::string session,
                                            std::string remote_path, std::string local_path, std::uint64_t size,
                                            tw::files::ConflictPolicy policy, tw::files::ClientOptions options) {
  // Only the record gets the text converted to UTF-8; the worker receives the path unchanged.
  auto name = tw::files::lossy_utf8(tw::files::path_last_name(local_path).value_or(""));
  auto queued = table->enqueue(std::move(session), TransferDirection::download, std::move(name),
                               tw::files::lossy_utf8(local_path), size);
  if (!queued) return std::nullopt;
  TransferJob job{table,  queued->id,        queued->flags, queued->progress, std::move(connection),
                  policy, std::move(options)};
  spawn_worker(table, std::move(executor), run_download(std::move(job), std::move(remote_path), std::move(local_path)));
  return queued->id;
}

}  // namespace tw::engine
