#include "tw/engine/transfers.hpp"

#include "tw/common/async/semaphore.hpp"

namespace tw::engine {

namespace asio = boost::asio;
using tw::files::ErrorCode;
using tw::files::FilesError;
using tw::files::IoKind;

struct TransferTable::Permits : async::Semaphore {
  using async::Semaphore::Semaphore;
};

std::string transfer_failure_text(const FilesError& e) {
  switch (e.kind()) {
    case FilesError::Kind::io:
      if (e.io_kind() == IoKind::unexpected_eof || e.io_kind() == IoKind::connection_aborted ||
          e.io_kind() == IoKind::broken_pipe)
        return "The connection was lost. Start it again to resume where it stopped.";
      return e.text();
    case FilesError::Kind::failure:
      switch (e.code()) {
        case ErrorCode::denied: return "Access was refused (the other side did not allow file transfer, or the file is protected).";
        case ErrorCode::invalid_name: return "The name is not allowed: " + e.text();
        case ErrorCode::exists: return "A file with that name already exists.";
        case ErrorCode::changed: return "The file changed during the transfer. Try again.";
        default: return e.text();
      }
    case FilesError::Kind::protocol: return "Protocol error: " + e.text();
    case FilesError::Kind::integrity: return "The file did not arrive intact (checksum mismatch). Try again.";
    case FilesError::Kind::cancelled: return "cancelled";
  }
  return e.text();
}

TransferTable::TransferTable(asio::any_io_executor executor, std::size_t permits, Publish publish)
    : permits_(std::make_unique<Permits>(std::move(executor), permits)), publish_(std::move(publish)) {}

TransferTable::~TransferTable() = default;

namespace {
bool unfinished(TransferState s) {
  return s == TransferState::queued || s == TransferState::running || s == TransferState::paused;
}
}  // namespace

TransferTable::Record* TransferTable::find(std::uint64_t id) {
  for (auto& r : records_)
    if (r.info.id == id) return &r;
  return nullptr;
}

std::optional<Enqueued> TransferTable::enqueue(std::string session, TransferDirection direction, std::string name,
                                               std::string target, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (const auto& r : records_) open += unfinished(r.info.state) ? 1 : 0;
  if (open >= kMaxUnfinishedTransfers) return std::nullopt;
  Record r;
  r.info.id = next_id_.fetch_add(1);
  r.info.session = std::move(session);
  r.info.direction = direction;
  r.info.name = std::move(name);
  r.info.target = std::move(target);
  r.info.total = total;
  r.flags = std::make_shared<tw::files::TransferFlags>();
  r.progress = std::make_shared<tw::files::TransferProgress>();
  r.progress->total.store(total);
  Enqueued out{r.info.id, r.flags, r.progress};
  records_.push_back(std::move(r));
  return out;
}

void TransferTable::mark_running(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto* r = find(id); r && r->info.state == TransferState::queued) r->info.state = TransferState::running;
}

void TransferTable::pause(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto* r = find(id);
    if (r && (r->info.state == TransferState::queued || r->info.state == TransferState::running)) {
      r->info.state = TransferState::paused;
      r->flags->paused.store(true);
    }
  }
  publish();
}

void TransferTable::resume(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto* r = find(id);
    if (r && r->info.state == TransferState::paused) {
      r->info.state = TransferState::running;
      r->flags->paused.store(false);
    }
  }
  publish();
}

void TransferTable::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto* r = find(id);
    if (r && unfinished(r->info.state)) {
      r->info.state = TransferState::cancelled;
      r->flags->cancelled.store(true);
    }
  }
  publish();
}

void TransferTable::cancel_session(const std::string& session) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
      if (r.info.session == session) ids.push_back(r.info.id);
  }
  for (auto id : ids) cancel(id);
}

void TransferTable::clear_finished() {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(records_, [](const Record& r) { return !unfinished(r.info.state); });
  }
  publish();
}

void TransferTable::finish(std::uint64_t id, const tw::files::FilesResult<tw::files::TransferOutcome>& result) {
  {
    std::lock_guard lock(mutex_);
    if (auto* r = find(id)) {
      r->info.done = r->progress->done.load();
      if (result) {
        r->info.state = TransferState::done;
        r->info.done = r->info.total = result->total;
        r->info.sha256 = result->sha256;
        r->info.resumed_from = result->resumed_from;
        r->info.bytes_per_sec = 0;
        r->info.eta_secs = 0;
      } else if (result.error().kind() == FilesError::Kind::cancelled) {
        r->info.state = TransferState::cancelled;
      } else if (r->info.state != TransferState::cancelled) {
        r->info.state = TransferState::error;
        r->info.error = transfer_failure_text(result.error());
      }
    }
  }
  publish();
}

std::vector<TransferInfo> TransferTable::list() const {
  std::lock_guard lock(mutex_);
  std::vector<TransferInfo> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.info);
  return out;
}

void TransferTable::publish() {
  if (!publish_) return;
  publish_(list());  // never under the table lock
}

asio::awaitable<bool> TransferTable::acquire_permit() {
  auto acquire = permits_->acquire();
  co_return co_await std::move(acquire);
}

void TransferTable::release_permit() { permits_->release(); }

void TransferTable::close_permits() { permits_->close(); }

}  // namespace tw::engine
