#include "tw/common/testing/byte_pipe.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::io::testing {

namespace asio = boost::asio;

struct PipeEnd::Direction {
  explicit Direction(const asio::any_io_executor& ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}
  std::vector<std::uint8_t> bytes;  // everything written in this direction
  std::size_t read_pos = 0;
  std::size_t write_calls = 0;
  bool finished = false;
  std::optional<IoError> write_error;
  ReadShape shape;
  asio::steady_timer wake;  // a waiting reader sleeps on it; writers cancel it
};

PipeEnd::PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
    : in_(std::move(in)), out_(std::move(out)) {}

PipeEnd::~PipeEnd() = default;

asio::awaitable<IoResult<std::size_t>> PipeEnd::read_some(std::span<std::uint8_t> buffer) {
  Direction& d = *in_;
  for (;;) {
    const ReadShape& s = d.shape;
    if (s.fail_after && d.read_pos >= *s.fail_after) co_return std::unexpected(s.error);
    std::size_t limit = d.bytes.size();
    bool ends = d.finished;
    if (s.end_after && *s.end_after <= limit) {
      limit = *s.end_after;
      ends = true;
    }
    if (s.fail_after) limit = std::min(limit, *s.fail_after);
    if (d.read_pos < limit) {
      const std::size_t n = std::min({buffer.size(), limit - d.read_pos, s.max_chunk});
      std::memcpy(buffer.data(), d.bytes.data() + d.read_pos, n);
      d.read_pos += n;
      co_return n;
    }
    if (ends) co_return std::size_t{0};
    d.wake.expires_at(std::chrono::steady_clock::time_point::max());
    auto wait = d.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
}

asio::awaitable<IoResult<void>> PipeEnd::write_all(std::span<const std::uint8_t> data) {
  Direction& d = *out_;
  if (d.write_error) co_return std::unexpected(*d.write_error);
  ++d.write_calls;
  d.bytes.insert(d.bytes.end(), data.begin(), data.end());
  d.wake.cancel();
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> PipeEnd::finish() {
  out_->finished = true;
  out_->wake.cancel();
  co_return IoResult<void>{};
}

void PipeEnd::shape_reads(const ReadShape& shape) {
  in_->shape = shape;
  in_->wake.cancel();
}

void PipeEnd::fail_writes(IoError error) { out_->write_error = std::move(error); }

std::size_t PipeEnd::unread() const { return in_->bytes.size() - in_->read_pos; }

std::span<const std::uint8_t> PipeEnd::written() const { return out_->bytes; }

std::size_t PipeEnd::write_calls() const { return out_->write_calls; }

void PipeEnd::feed(std::span<const std::uint8_t> bytes) {
  in_->bytes.insert(in_->bytes.end(), bytes.begin(), bytes.end());
  in_->wake.cancel();
}

void PipeEnd::feed_end() {
  in_->finished = true;
  in_->wake.cancel();
}

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> make_pipe(const asio::any_io_executor& executor) {
  auto ab = std::make_shared<PipeEnd::Direction>(executor);
  auto ba = std::make_shared<PipeEnd::Direction>(executor);
  return {std::make_shared<PipeEnd>(ba, ab), std::make_shared<PipeEnd>(ab, ba)};
}

}  // namespace tw::io::testing
