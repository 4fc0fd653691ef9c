#include "byte_run.hpp"

#include <array>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "blocking.hpp"
#include "tw/files/protocol.hpp"

namespace tw::files::detail {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
std::size_t chunk_of(std::uint64_t remaining) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSize));
}
}  // namespace

namespace {
// One chunk from the stream: a stream hands over what it has, often a packet or two, and a
// blocking-pool job per packet would cost more than the disk work itself.
struct Filled {
  std::size_t n = 0;
  bool end = false;
  std::optional<tw::io::IoError> error;
};

asio::awaitable<Filled> fill(tw::io::AsyncReadStream& recv, std::span<std::uint8_t> out) {
  Filled f;
  while (f.n < out.size()) {
    auto r = co_await recv.read_some(out.subspan(f.n));
    if (!r) {
      f.error = r.error();
      break;
    }
    if (*r == 0) {
      f.end = true;
      break;
    }
    f.n += *r;
  }
  co_return f;
}
}  // namespace

asio::awaitable<FilesResult<bool>> receive_run(tw::io::AsyncReadStream& recv, std::uint64_t size,
                                               const StoreChunk& store, const ChunkGate& gate,
                                               const CountChunk& count) {
  if (size == 0) co_return true;
  std::array<std::vector<std::uint8_t>, 2> buffers{std::vector<std::uint8_t>(kChunkSize),
                                                   std::vector<std::uint8_t>(kChunkSize)};
  int cur = 0;
  if (gate) {
    if (auto g = co_await gate(); !g) co_return fail(g.error());
  }
  Filled f = co_await fill(recv, std::span(buffers[cur]).first(chunk_of(size)));
  std::uint64_t remaining = size;
  for (;;) {
    const std::size_t got = f.n;
    remaining -= got;
    auto chunk = std::span<const std::uint8_t>(buffers[cur]).first(got);
    auto stored = blocking([&store, chunk] { return store(chunk); });
    if (remaining == 0 || f.end || f.error) {
      // Whatever arrived before the end or the failure is kept for a later resume.
      if (got > 0) {
        auto w = co_await std::move(stored);
        if (!w) co_return fail(w.error());
        count(got);
      }
      if (f.error) co_return fail(FilesError::stream(*f.error));
      co_return remaining == 0;
    }
    if (gate) {
      if (auto g = co_await gate(); !g) co_return fail(g.error());
    }
    auto next = fill(recv, std::span(buffers[cur ^ 1]).first(chunk_of(remaining)));
    auto both = std::move(stored) && std::move(next);
    auto [w, filled] = co_await std::move(both);
    if (!w) co_return fail(w.error());
    count(got);
    f = std::move(filled);
    cur ^= 1;
  }
}

asio::awaitable<FilesResult<void>> send_run(tw::io::AsyncWriteStream& send, std::uint64_t size, const LoadChunk& load,
                                            const ChunkGate& gate, const CountChunk& count) {
  if (size == 0) co_return FilesResult<void>{};
  std::array<std::vector<std::uint8_t>, 2> buffers{std::vector<std::uint8_t>(kChunkSize),
                                                   std::vector<std::uint8_t>(kChunkSize)};
  int cur = 0;
  if (gate) {
    if (auto g = co_await gate(); !g) co_return fail(g.error());
  }
  auto first_span = std::span(buffers[cur]).first(chunk_of(size));
  auto n = co_await blocking([&load, first_span] { return load(first_span); });
  std::uint64_t remaining = size;
  for (;;) {
    if (!n) co_return fail(n.error());
    const std::size_t got = *n;
    remaining -= got;
    auto written = send.write_all(std::span<const std::uint8_t>(buffers[cur]).first(got));
    if (remaining == 0) {
      auto w = co_await std::move(written);
      if (!w) co_return fail(FilesError::stream(w.error()));
      count(got);
      co_return FilesResult<void>{};
    }
    if (gate) {
      if (auto g = co_await gate(); !g) co_return fail(g.error());
    }
    auto next_span = std::span(buffers[cur ^ 1]).first(chunk_of(remaining));
    auto loaded = blocking([&load, next_span] { return load(next_span); });
    auto both = std::move(written) && std::move(loaded);
    auto [w, r] = co_await std::move(both);
    if (!w) co_return fail(FilesError::stream(w.error()));
    count(got);
    n = std::move(r);
    cur ^= 1;
  }
}

}  // namespace tw::files::detail
