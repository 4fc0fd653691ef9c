#include "tw/files/testing/memory_stream.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::files::testing {

namespace asio = boost::asio;

namespace {

struct Pipe {
  Pipe(asio::any_io_executor ex, PipeOptions o) : options(std::move(o)), readable(ex), writable(ex) {}
  PipeOptions options;
  std::deque<std::uint8_t> buffer;
  std::uint64_t delivered = 0;
  bool finished = false;
  bool cut = false;
  bool reader_gone = false;
  bool writer_gone = false;
  asio::steady_timer readable;
  asio::steady_timer writable;
};

asio::awaitable<void> wait_on(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await t.async_wait(token);
}

class Reader : public tw::io::AsyncReadStream {
public:
  explicit Reader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~Reader() override {
    p_->reader_gone = true;
    p_->writable.cancel();
  }
  asio::awaitable<tw::io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto p = p_;
    for (;;) {
      if (p->options.cut_after && p->delivered >= *p->options.cut_after) {
        p->cut = true;
        p->writable.cancel();
        if (p->options.fail_with) co_return std::unexpected(*p->options.fail_with);
        co_return std::size_t{0};
      }
      if (!p->buffer.empty()) {
        std::size_t n = std::min({p->buffer.size(), out.size(), p->options.max_read});
        if (p->options.cut_after) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *p->options.cut_after - p->delivered));
        std::copy_n(p->buffer.begin(), n, out.begin());
        p->buffer.erase(p->buffer.begin(), p->buffer.begin() + static_cast<std::ptrdiff_t>(n));
        p->delivered += n;
        p->writable.cancel();
        co_return n;
      }
      if (p->finished) co_return std::size_t{0};
      if (p->writer_gone) co_return std::unexpected(tw::io::IoError{tw::io::IoError::Kind::reset, "stream reset by peer"});
      co_await wait_on(p->readable);
    }
  }

private:
  std::shared_ptr<Pipe> p_;
};

class Writer : public tw::io::AsyncWriteStream {
public:
  explicit Writer(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~Writer() override {
    p_->writer_gone = true;
    p_->readable.cancel();
  }
  asio::awaitable<tw::io::IoResult<void>> write_all(std::span<const std::uint8_t> data) override {
    auto p = p_;
    while (!data.empty()) {
      if (p->cut) {
        co_return std::unexpected(p->options.fail_with.value_or(
            tw::io::IoError{tw::io::IoError::Kind::connection, "connection lost"}));
      }
      if (p->reader_gone) co_return std::unexpected(tw::io::IoError{tw::io::IoError::Kind::reset, "stream stopped by peer"});
      if (p->finished) co_return std::unexpected(tw::io::IoError{tw::io::IoError::Kind::other, "write after finish"});
      std::size_t room = p->options.capacity - std::min(p->options.capacity, p->buffer.size());
      if (room == 0) {
        co_await wait_on(p->writable);
        continue;
      }
      std::size_t n = std::min(room, data.size());
      p->buffer.insert(p->buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      p->readable.cancel();
    }
    co_return tw::io::IoResult<void>{};
  }
  asio::awaitable<tw::io::IoResult<void>> finish() override {
    p_->finished = true;
    p_->readable.cancel();
    co_return tw::io::IoResult<void>{};
  }

private:
  std::shared_ptr<Pipe> p_;
};

}  // namespace

std::pair<std::unique_ptr<tw::io::AsyncWriteStream>, std::unique_ptr<tw::io::AsyncReadStream>> make_pipe(
    asio::any_io_executor executor, PipeOptions options) {
  auto p = std::make_shared<Pipe>(executor, std::move(options));
  return {std::make_unique<Writer>(p), std::make_unique<Reader>(p)};
}

Duplex make_duplex(asio::any_io_executor executor, PipeOptions near_to_far, PipeOptions far_to_near) {
  auto [a_send, b_recv] = make_pipe(executor, std::move(near_to_far));
  auto [b_send, a_recv] = make_pipe(executor, std::move(far_to_near));
  return Duplex{BiStream{std::move(a_send), std::move(a_recv)}, BiStream{std::move(b_send), std::move(b_recv)}};
}

MemoryConnection::MemoryConnection(asio::any_io_executor executor, Acceptor accept, Shaper shaper)
    : executor_(std::move(executor)), accept_(std::move(accept)), shaper_(std::move(shaper)) {}

asio::awaitable<tw::io::IoResult<BiStream>> MemoryConnection::open_files_stream() {
  if (closed_) co_return std::unexpected(tw::io::IoError{tw::io::IoError::Kind::connection, "connection closed"});
  std::pair<PipeOptions, PipeOptions> shape;
  if (shaper_) shape = shaper_(opened_);
  ++opened_;
  auto d = make_duplex(executor_, shape.first, shape.second);
  accept_(std::move(d.far));
  co_return std::move(d.near);
}

}  // namespace tw::files::testing
