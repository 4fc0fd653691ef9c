#include "byte_run.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "blocking.hpp"
#include "tw/files/protocol.hpp"

namespace tw::files::detail {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kBatch = kBatchChunks * kChunkSize;
// Up to this size a batch is hashed where it is: on the stream's thread when sending, in the
// write's job when receiving. A job of its own would cost more than hashing a few pages.
constexpr std::size_t kHashInline = 65'536;
// A receiver starts the write-back of what it wrote every this many bytes, so that the sync after
// the last byte finds little left to write.
constexpr std::uint64_t kWritebackEvery = std::uint64_t{8} << 20;

std::size_t batch_of(std::uint64_t remaining) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBatch));
}

FilesError source_changed() {
  return FilesError::failure(ErrorCode::changed, "the file changed while it was being sent");
}

// A batch buffer aligned for reads and writes past the page cache.
class AlignedBuffer {
public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t n) { resize(n); }
  void resize(std::size_t n) {
    data_.reset(static_cast<std::uint8_t*>(::operator new[](n, std::align_val_t{File::kDirectAlign})));
    size_ = n;
  }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }

private:
  struct Free {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{File::kDirectAlign}); }
  };
  std::unique_ptr<std::uint8_t[], Free> data_;
  std::size_t size_ = 0;
};

// One batch from the stream: a stream hands over what it has, often a packet or two, and a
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

// The receiving file's side of a run; its members are touched by one pool job at a time.
struct Sink {
  File& file;
  // Runs longer than a batch go past the page cache: filling it costs the writing thread more
  // than the disk does, and a large file would push everything else out of it.
  bool uncached = false;
  std::uint64_t unflushed = 0;

  FilesResult<void> write(std::span<const std::uint8_t> batch) {
    auto w = uncached ? file.write_all_uncached(batch) : file.write_all(batch);
    if (!w) return w;
    unflushed += batch.size();
    if (unflushed >= kWritebackEvery) {
      file.start_writeback();
      unflushed = 0;
    }
    return {};
  }
};

// Hashes and writes one batch, the two in parallel jobs when the batch is large; with `sync`,
// forces the file to storage after it in the same job (its result in `synced`).
asio::awaitable<FilesResult<void>> store_batch(Sink& sink, Sha256& sha, std::span<const std::uint8_t> batch, bool sync,
                                               FilesResult<void>& synced) {
  auto write = [&sink, &synced, batch, sync]() -> FilesResult<void> {
    if (auto w = sink.write(batch); !w) return w;
    if (sync) synced = sink.file.sync();
    return {};
  };
  if (batch.size() <= kHashInline) {
    auto both = [&sha, batch, write]() mutable -> FilesResult<void> {
      sha.update(batch);
      return write();
    };
    co_return co_await blocking(std::move(both));
  }
  auto hash = [&sha, batch]() -> FilesResult<void> {
    sha.update(batch);
    return {};
  };
  auto hashed = blocking(std::move(hash));
  auto written = blocking(std::move(write));
  auto both = std::move(hashed) && std::move(written);
  auto [h, w] = co_await std::move(both);
  (void)h;
  co_return w;
}

// What one read job got: the bytes read before it stopped, and why it stopped early.
struct Loaded {
  std::size_t n = 0;
  std::optional<FilesError> error;
};

// Fills `out` with one read per chunk; a file that has nothing left changed while it was sent.
// Reads go through the page cache: its read-ahead keeps the disk busy while the batch travels.
Loaded read_batch(File& file, std::span<std::uint8_t> out) {
  Loaded l;
  while (l.n < out.size()) {
    auto r = file.read(out.subspan(l.n, std::min(out.size() - l.n, kChunkSize)));
    if (!r) {
      l.error = r.error();
      break;
    }
    if (*r == 0) {
      l.error = source_changed();
      break;
    }
    l.n += *r;
  }
  return l;
}

}  // namespace

asio::awaitable<FilesResult<Received>> receive_run(tw::io::AsyncReadStream& recv, std::uint64_t size, File& file,
                                                   Sha256& sha, bool sync, const ChunkGate& gate,
                                                   const CountChunk& count) {
  Received out;
  if (size == 0) {
    out.complete = true;
    if (sync) {
      auto sync_file = [&file] { return file.sync(); };
      out.synced = co_await blocking(std::move(sync_file));
    }
    co_return out;
  }
  // The second buffer is only needed when the run is longer than one batch.
  std::array<AlignedBuffer, 2> buffers{AlignedBuffer(batch_of(size)), AlignedBuffer()};
  Sink sink{file, size > kBatch};
  int cur = 0;
  if (gate) {
    if (auto g = co_await gate(); !g) co_return fail(g.error());
  }
  Filled f = co_await fill(recv, buffers[cur].span());
  std::uint64_t remaining = size;
  for (;;) {
    const std::size_t got = f.n;
    remaining -= got;
    auto batch = std::span<const std::uint8_t>(buffers[cur].span()).first(got);
    if (remaining == 0 || f.end || f.error) {
      // Whatever arrived before the end or the failure is kept for a later resume.
      if (got > 0) {
        auto w = co_await store_batch(sink, sha, batch, sync && remaining == 0, out.synced);
        if (!w) co_return fail(w.error());
        count(got);
      }
      if (f.error) co_return fail(FilesError::stream(*f.error));
      out.complete = remaining == 0;
      co_return out;
    }
    if (gate) {
      if (auto g = co_await gate(); !g) co_return fail(g.error());
    }
    auto& next_buffer = buffers[cur ^ 1];
    if (next_buffer.empty()) next_buffer.resize(kBatch);
    auto next = fill(recv, next_buffer.span().first(batch_of(remaining)));
    auto stored = store_batch(sink, sha, batch, false, out.synced);
    auto [w, filled] = co_await (std::move(stored) && std::move(next));
    if (!w) co_return fail(w.error());
    count(got);
    f = std::move(filled);
    cur ^= 1;
  }
}

asio::awaitable<FilesResult<void>> send_run(tw::io::AsyncWriteStream& send, std::uint64_t prefix, std::uint64_t size,
                                            File& file, Sha256& sha, const ChunkGate& gate, const CountChunk& count) {
  std::array<AlignedBuffer, 2> buffers;
  const std::size_t prefix_buffer = static_cast<std::size_t>(std::min<std::uint64_t>(prefix, kChunkSize));
  buffers[0].resize(std::max(batch_of(size), prefix_buffer));
  if (prefix > 0) {
    auto span = buffers[0].span().first(prefix_buffer);
    auto hash_prefix = [&file, &sha, prefix, span] { return hash_sent_prefix(file, prefix, sha, span); };
    auto hashed = co_await blocking(std::move(hash_prefix));
    if (!hashed) co_return hashed;
  }
  if (size == 0) co_return FilesResult<void>{};
  if (gate) {
    if (auto g = co_await gate(); !g) co_return fail(g.error());
  }
  auto first = buffers[0].span().first(batch_of(size));
  auto read_first = [&file, first]() -> FilesResult<Loaded> { return read_batch(file, first); };
  auto loaded = co_await blocking(std::move(read_first));
  if (!loaded) co_return fail(loaded.error());
  Loaded l = std::move(*loaded);
  int cur = 0;
  std::uint64_t remaining = size;
  for (;;) {
    const std::size_t got = l.n;
    remaining -= got;
    auto batch = std::span<const std::uint8_t>(buffers[cur].span()).first(got);
    if (remaining == 0 || l.error) {
      if (got > 0) {
        tw::io::IoResult<void> w;
        if (got <= kHashInline) {
          sha.update(batch);
          w = co_await send.write_all(batch);
        } else {
          auto written = send.write_all(batch);
          auto hashed = blocking([&sha, batch]() -> FilesResult<void> {
            sha.update(batch);
            return {};
          });
          auto [sent, h] = co_await (std::move(written) && std::move(hashed));
          (void)h;
          w = std::move(sent);
        }
        if (!w) co_return fail(FilesError::stream(w.error()));
        count(got);
      }
      if (l.error) co_return fail(*l.error);
      co_return FilesResult<void>{};
    }
    if (gate) {
      if (auto g = co_await gate(); !g) co_return fail(g.error());
    }
    auto& next_buffer = buffers[cur ^ 1];
    if (next_buffer.empty()) next_buffer.resize(kBatch);
    auto next = next_buffer.span().first(batch_of(remaining));
    // The batch on its way is hashed in the job that reads the next one: the stream's thread
    // only copies bytes into the stream.
    auto written = send.write_all(batch);
    auto job = blocking([&file, &sha, batch, next]() -> FilesResult<Loaded> {
      sha.update(batch);
      return read_batch(file, next);
    });
    auto [w, r] = co_await (std::move(written) && std::move(job));
    if (!w) co_return fail(FilesError::stream(w.error()));
    count(got);
    if (!r) co_return fail(r.error());
    l = std::move(*r);
    cur ^= 1;
  }
}

}  // namespace tw::files::detail
