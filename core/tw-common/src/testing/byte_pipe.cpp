/*
 * Simulates byte streams in memory, with limits and failures a test can choose. Each direction is
 * one shared state: writers append to its buffer, readers take from the front, and flags record
 * how either side ended. A side that must wait sleeps on a timer, and the other side cancels that
 * timer to wake it, after which the sleeper checks its conditions again. Nothing is locked, so
 * everything touching a pipe must run without overlap, for example on one thread or strand.
 */
#include "tw/common/testing/byte_pipe.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::io::testing {

namespace asio = boost::asio;

struct PipeEnd::Direction {
  Direction(const asio::any_io_executor& ex, PipeOptions o, bool keep_log)
      : options(std::move(o)), readable(ex), writable(ex) {
    if (keep_log) log.emplace();
  }

  void push(std::span<const std::uint8_t> bytes) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    if (log) log->insert(log->end(), bytes.begin(), bytes.end());
    readable.cancel();
  }

  PipeOptions options;
  std::deque<std::uint8_t> buffer;  // written, not yet read
  std::uint64_t delivered = 0;
  bool finished = false;
  bool cut = false;  // the reader met `cut_after`
  bool reader_gone = false;
  bool writer_gone = false;
  std::optional<IoError> write_error;
  std::size_t write_calls = 0;
  std::optional<std::vector<std::uint8_t>> log;  // every byte written, for `written()`
  asio::steady_timer readable;                   // a waiting reader sleeps on it
  asio::steady_timer writable;                   // a writer waiting for room sleeps on it
};

namespace {

using Direction = PipeEnd::Direction;

asio::awaitable<void> wait_on(asio::steady_timer& t) {
  // The timer never runs out by itself, so cancel is what ends the wait, and as_tuple returns the
  // abort code as a value instead of throwing. Setting the expiry also cancels a pending wait, so
  // each timer serves one waiter at a time: two would keep waking each other.
  t.expires_at(asio::steady_timer::time_point::max());
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await t.async_wait(token);
}

// The frames hold the direction: a half may go while its peer waits.
asio::awaitable<IoResult<std::size_t>> read_from(std::shared_ptr<Direction> d, std::span<std::uint8_t> out) {
  for (;;) {
    const PipeOptions& o = d->options;
    // Tested before the buffer, so bytes beyond the limit stay unread even when they have already
    // been written.
    if (o.cut_after && d->delivered >= *o.cut_after) {
      d->cut = true;
      // Wakes a writer waiting for room, which then sees cut and fails instead of sleeping on.
      d->writable.cancel();
      if (o.fail_with) co_return std::unexpected(*o.fail_with);
      co_return std::size_t{0};
    }
    // Buffered bytes go out before the end flags are looked at, so data written before a finish or
    // a dropped writer still arrives.
    if (!d->buffer.empty()) {
      std::size_t n = std::min({d->buffer.size(), out.size(), o.max_read});
      // With cut_after 10 and 8 bytes delivered, this read returns at most 2, and the next one
      // meets the cut.
      if (o.cut_after) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *o.cut_after - d->delivered));
      std::copy_n(d->buffer.begin(), n, out.begin());
      d->buffer.erase(d->buffer.begin(), d->buffer.begin() + static_cast<std::ptrdiff_t>(n));
      d->delivered += n;
      d->writable.cancel();
      co_return n;
    }
    // Comes before writer_gone: a writer that finishes and is then destroyed gives a normal end of
    // stream, not a reset.
    if (d->finished) co_return std::size_t{0};
    if (d->writer_gone) co_return std::unexpected(IoError{IoError::Kind::reset, "stream reset by peer"});
    co_await wait_on(d->readable);
  }
}

asio::awaitable<IoResult<void>> write_to(std::shared_ptr<Direction> d, std::span<const std::uint8_t> data) {
  // Looked at once, before counting: a refused call is missing from write_calls, and a write
  // already waiting does not notice an error set later.
  if (d->write_error) co_return std::unexpected(*d->write_error);
  ++d->write_calls;
  // The flags are checked again for each chunk, since they may change during a wait. An empty
  // write skips them and succeeds.
  while (!data.empty()) {
    if (d->cut)
      co_return std::unexpected(d->options.fail_with.value_or(IoError{IoError::Kind::connection, "connection lost"}));
    if (d->reader_gone) co_return std::unexpected(IoError{IoError::Kind::reset, "stream stopped by peer"});
    if (d->finished) co_return std::unexpected(IoError{IoError::Kind::other, "write after finish"});
    // The min stops the unsigned subtraction from wrapping when feed or a lowered capacity leaves
    // too much buffered: capacity 4 with 6 bytes held gives 4 - 4 = 0.
    const std::size_t room = d->options.capacity - std::min(d->options.capacity, d->buffer.size());
    if (room == 0) {
      co_await wait_on(d->writable);
      continue;
    }
    // With capacity 4 and a reader that empties the buffer each time, 10 bytes go in as 4, 4 and
    // 2.
    const std::size_t n = std::min(room, data.size());
    d->push(data.first(n));
    data = data.subspan(n);
  }
  co_return IoResult<void>{};
}

void finish_direction(Direction& d) {
  d.finished = true;
  d.readable.cancel();
}

void drop_reader(Direction& d) {
  d.reader_gone = true;
  d.writable.cancel();
}

void drop_writer(Direction& d) {
  d.writer_gone = true;
  d.readable.cancel();
}

class Reader final : public AsyncReadStream {
public:
  explicit Reader(std::shared_ptr<Direction> d) : d_(std::move(d)) {}
  ~Reader() override { drop_reader(*d_); }
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override { return read_from(d_, out); }

private:
  std::shared_ptr<Direction> d_;
};

class Writer final : public AsyncWriteStream {
public:
  explicit Writer(std::shared_ptr<Direction> d) : d_(std::move(d)) {}
  ~Writer() override { drop_writer(*d_); }
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) override { return write_to(d_, data); }
  asio::awaitable<IoResult<void>> finish() override {
    finish_direction(*d_);
    co_return IoResult<void>{};
  }

private:
  std::shared_ptr<Direction> d_;
};

}  // namespace

OneWayPipe make_one_way_pipe(const asio::any_io_executor& executor, PipeOptions options) {
  auto d = std::make_shared<Direction>(executor, std::move(options), false);
  return {std::make_unique<Writer>(d), std::make_unique<Reader>(d)};
}

PipeEnd::PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
    : in_(std::move(in)), out_(std::move(out)) {}

PipeEnd::~PipeEnd() {
  // A peer blocked on writing wakes to a reset error. A peer that reads first drains what is
  // buffered, then gets a reset unless this end had finished.
  drop_reader(*in_);
  drop_writer(*out_);
}

asio::awaitable<IoResult<std::size_t>> PipeEnd::read_some(std::span<std::uint8_t> buffer) {
  return read_from(in_, buffer);
}

asio::awaitable<IoResult<void>> PipeEnd::write_all(std::span<const std::uint8_t> data) { return write_to(out_, data); }

asio::awaitable<IoResult<void>> PipeEnd::finish() {
  finish_direction(*out_);
  co_return IoResult<void>{};
}

void PipeEnd::shape_reads(const PipeOptions& options) {
  // Both sides are woken because new limits may make room for a writer or cut off a waiting
  // reader. delivered and cut carry over, so cut_after still counts from the first byte of the
  // stream.
  in_->options = options;
  in_->readable.cancel();
  in_->writable.cancel();
}

void PipeEnd::fail_writes(IoError error) { out_->write_error = std::move(error); }

std::size_t PipeEnd::unread() const { return in_->buffer.size(); }

// Needs the log that make_pipe turns on. The span points into a growing vector, so a later write
// can invalidate it.
std::span<const std::uint8_t> PipeEnd::written() const { return *out_->log; }

std::size_t PipeEnd::write_calls() const { return out_->write_calls; }

// Plays the peer's part: the bytes join this end's incoming buffer without regard to capacity, and
// also show up in the peer's written().
void PipeEnd::feed(std::span<const std::uint8_t> bytes) { in_->push(bytes); }

void PipeEnd::feed_end() { finish_direction(*in_); }

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> make_pipe(const asio::any_io_executor& executor,
                                                                        PipeOptions a_to_b, PipeOptions b_to_a) {
  auto ab = std::make_shared<Direction>(executor, std::move(a_to_b), true);
  auto ba = std::make_shared<Direction>(executor, std::move(b_to_a), true);
  // The directions are crossed: the first end reads ba and writes ab, the second does the reverse.
  return {std::make_shared<PipeEnd>(ba, ab), std::make_shared<PipeEnd>(ab, ba)};
}

}  // namespace tw::io::testing
