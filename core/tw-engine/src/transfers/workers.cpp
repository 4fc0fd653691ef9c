#include "tw/engine/transfers.hpp"

namespace tw::engine {

namespace asio = boost::asio;

namespace {

// The frame both directions share: permit, cancelled check, running, body, finish, permit back.
template <class Body>
asio::awaitable<void> run_worker(TransferJob& job, Body body) {
  if (!co_await job.table->acquire_permit()) co_return;
  if (job.flags->cancelled.load()) {
    job.table->release_permit();
    co_return;
  }
  job.table->mark_running(job.id);
  auto result = co_await body();
  job.table->finish(job.id, result);
  job.table->release_permit();
}

}  // namespace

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

}  // namespace tw::engine
