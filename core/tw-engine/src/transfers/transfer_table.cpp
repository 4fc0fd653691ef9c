#include "transfers/transfers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "events/event_log.hpp"
#include "tw/common/async/semaphore.hpp"
#include "tw/common/async/task_group.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/engine/events.hpp"

namespace tw::engine {

namespace asio = boost::asio;
using tw::files::ErrorCode;
using tw::files::FilesError;
using tw::files::IoKind;

std::string transfer_failure_text(const FilesError& e) {
  switch (e.kind()) {
    case FilesError::Kind::io:
      if (e.io_kind() == IoKind::unexpected_eof || e.io_kind() == IoKind::connection_aborted ||
          e.io_kind() == IoKind::broken_pipe)
        return "The connection was lost. Start it again to resume where it stopped.";
      return e.text();
    case FilesError::Kind::failure:
      switch (e.code()) {
        case ErrorCode::denied:
          return "Access was refused (the other side did not allow file transfer, or the file is protected).";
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

namespace {

bool unfinished(TransferState s) {
  return s == TransferState::queued || s == TransferState::running || s == TransferState::paused;
}

struct SpeedSample {
  Clock::TimePoint at;
  std::uint64_t done = 0;
};

struct Record {
  TransferInfo info;
  std::vector<SpeedSample> samples;
  std::shared_ptr<tw::files::TransferFlags> flags;
  std::shared_ptr<tw::files::TransferProgress> progress;
};

// Bytes per second as an integer: truncated, 0 for what is negative or not a number, the largest
// value beyond the range.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

void update_speed(Record& r, Clock::TimePoint now) {
  const std::uint64_t done = r.progress->done.load();
  r.info.done = done;
  r.info.total = std::max(r.info.total, r.progress->total.load());
  r.samples.push_back({now, done});
  std::erase_if(r.samples, [now](const SpeedSample& s) { return now > s.at && now - s.at > kSpeedWindow; });
  const auto& first = r.samples.front();
  const auto& last = r.samples.back();
  const double span = std::chrono::duration<double>(last.at - first.at).count();
  if (span > 0.2) {
    const double moved = last.done > first.done ? static_cast<double>(last.done - first.done) : 0.0;
    r.info.bytes_per_sec = saturating_u64(moved / span);
  }
  if (r.info.bytes_per_sec > 0) {
    const std::uint64_t left = r.info.total > r.info.done ? r.info.total - r.info.done : 0;
    r.info.eta_secs = left / r.info.bytes_per_sec;
  } else {
    r.info.eta_secs.reset();
  }
}

}  // namespace

struct TransferTable::State {
  State(asio::any_io_executor ex, std::size_t permits, Publish p, std::shared_ptr<async::TimeSource> t)
      : executor(ex), slots(ex, permits), publish(std::move(p)), time(std::move(t)) {}

  const asio::any_io_executor executor;
  async::Semaphore slots;
  const Publish publish;
  const std::shared_ptr<async::TimeSource> time;
  std::atomic<std::uint64_t> next_id{1};

  mutable std::mutex mutex;  // the table lock: guards `records` and `open`
  // In queue order, which is the order of their ids: ids are taken and records appended under the
  // lock, and nothing reorders them. So a record is found by a binary search, not a walk through
  // thousands of others for every chunk of bookkeeping.
  std::vector<Record> records;
  // How many records are queued, running or paused.
  std::size_t open = 0;

  // Ends a record as `to` (a finished state); false when it had already ended.
  bool end_record(Record& r, TransferState to) {
    const bool was_open = unfinished(r.info.state);
    r.info.state = to;
    if (was_open) --open;
    return was_open;
  }

  void cancel_record(Record& r) {
    if (!unfinished(r.info.state)) return;
    end_record(r, TransferState::cancelled);
    r.flags->cancelled.store(true);
  }

  Record* find(std::uint64_t id) {
    auto it = std::lower_bound(records.begin(), records.end(), id,
                               [](const Record& r, std::uint64_t wanted) { return r.info.id < wanted; });
    return it != records.end() && it->info.id == id ? &*it : nullptr;
  }

  std::vector<TransferInfo> infos() const {
    std::vector<TransferInfo> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(r.info);
    return out;
  }

  void tick(bool force) {
    std::vector<TransferInfo> items;
    bool publish_now = force;
    {
      std::lock_guard lock(mutex);
      const auto now = time->now();
      for (auto& r : records) {
        if (unfinished(r.info.state)) publish_now = true;
        if (r.info.state == TransferState::running) update_speed(r, now);
      }
      if (publish_now && publish) items = infos();
    }
    if (publish_now && publish) publish(std::move(items));
  }
};

// The ticker task, owned by the table so that it ends with it.
struct TransferTable::Ticker {
  explicit Ticker(const asio::any_io_executor& ex) : tasks(ex) {}
  async::TaskGroup tasks;
};

TransferTable::TransferTable(asio::any_io_executor executor, std::size_t permits, Publish publish,
                             std::shared_ptr<async::TimeSource> time)
    : state_(std::make_shared<State>(executor, permits, std::move(publish),
                                     time ? std::move(time) : async::TimeSource::steady())),
      ticker_(std::make_unique<Ticker>(executor)) {
  // Ticks at once, then every 300 ms; holds the state only while it ticks.
  auto ticker = [](std::weak_ptr<State> weak, std::shared_ptr<async::TimeSource> time) -> asio::awaitable<void> {
    for (;;) {
      {
        auto s = weak.lock();
        if (!s) co_return;
        s->tick(false);
      }
      co_await time->sleep_for(kTransferTick);
    }
  };
  ticker_->tasks.spawn(ticker(state_, state_->time));
}

TransferTable::~TransferTable() = default;

const asio::any_io_executor& TransferTable::executor() const { return state_->executor; }

std::optional<Enqueued> TransferTable::enqueue(std::string session, TransferDirection direction, std::string name,
                                               std::string target, std::uint64_t total) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.open >= kMaxUnfinishedTransfers) return std::nullopt;
  Record r;
  r.info.id = s.next_id.fetch_add(1);
  r.info.session = std::move(session);
  r.info.direction = direction;
  r.info.name = std::move(name);
  r.info.target = std::move(target);
  r.info.total = total;
  r.flags = std::make_shared<tw::files::TransferFlags>();
  r.progress = std::make_shared<tw::files::TransferProgress>();
  r.progress->total.store(total);
  Enqueued out{r.info.id, r.flags, r.progress};
  s.records.push_back(std::move(r));
  ++s.open;
  return out;
}

std::size_t TransferTable::room() const {
  std::lock_guard lock(state_->mutex);
  const std::size_t open = state_->open;
  return open >= kMaxUnfinishedTransfers ? 0 : kMaxUnfinishedTransfers - open;
}

void TransferTable::mark_running(std::uint64_t id) {
  std::lock_guard lock(state_->mutex);
  if (auto* r = state_->find(id); r && r->info.state == TransferState::queued) r->info.state = TransferState::running;
}

void TransferTable::pause(std::uint64_t id) {
  {
    std::lock_guard lock(state_->mutex);
    auto* r = state_->find(id);
    if (r && (r->info.state == TransferState::queued || r->info.state == TransferState::running)) {
      r->info.state = TransferState::paused;
      r->flags->paused.store(true);
    }
  }
  tick(true);
}

void TransferTable::resume(std::uint64_t id) {
  {
    std::lock_guard lock(state_->mutex);
    auto* r = state_->find(id);
    if (r && r->info.state == TransferState::paused) {
      r->info.state = TransferState::running;
      r->flags->paused.store(false);
    }
  }
  tick(true);
}

void TransferTable::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(state_->mutex);
    if (auto* r = state_->find(id)) state_->cancel_record(*r);
  }
  tick(true);
}

// One publication for the whole session: a session ending with thousands of transfers would
// otherwise queue thousands of copies of the whole list, crowding every other event out of the log.
void TransferTable::cancel_session(const std::string& session) {
  bool any = false;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& r : state_->records) {
      if (r.info.session != session) continue;
      state_->cancel_record(r);
      any = true;
    }
  }
  if (any) tick(true);
}

void TransferTable::clear_finished() {
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->records, [](const Record& r) { return !unfinished(r.info.state); });
  }
  tick(true);
}

void TransferTable::finish(std::uint64_t id, const tw::files::FilesResult<tw::files::TransferOutcome>& result) {
  bool publish_now = true;
  {
    std::lock_guard lock(state_->mutex);
    if (auto* r = state_->find(id)) {
      r->info.done = r->progress->done.load();
      if (result) {
        state_->end_record(*r, TransferState::done);
        r->info.done = r->info.total = result->total;
        r->info.sha256 = result->sha256;
        r->info.resumed_from = result->resumed_from;
        r->info.bytes_per_sec = 0;
        r->info.eta_secs = 0;
      } else if (result.error().kind() == FilesError::Kind::cancelled) {
        state_->end_record(*r, TransferState::cancelled);
      } else if (r->info.state != TransferState::cancelled) {
        state_->end_record(*r, TransferState::error);
        r->info.error = transfer_failure_text(result.error());
      }
    }
    // A long list is copied whole for every publication: publishing it for each of thousands of
    // small files cost more than moving them. While others are still unfinished the ticker
    // publishes it within one tick anyway; the end of the last one is published at once.
    publish_now = state_->open == 0 || state_->records.size() <= kPublishEachFinishUpTo;
  }
  if (publish_now) tick(true);
}

std::vector<TransferInfo> TransferTable::list() const {
  std::lock_guard lock(state_->mutex);
  return state_->infos();
}

void TransferTable::tick(bool force) { state_->tick(force); }

asio::awaitable<bool> TransferTable::acquire_permit() { co_return co_await state_->slots.acquire(); }

void TransferTable::release_permit() { state_->slots.release(); }

void TransferTable::close_permits() { state_->slots.close(); }

TransferTable::Publish publish_to(std::shared_ptr<EventLog> events) {
  return [events = std::move(events)](std::vector<TransferInfo> items) {
    events->push(EngineEvent{event::Transfers{std::move(items)}});
  };
}

}  // namespace tw::engine
