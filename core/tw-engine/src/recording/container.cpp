#include "recording/container.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "recording/file_lock.hpp"
#include "tw/crypto/random.hpp"

namespace tw::engine::recording {
namespace {

constexpr std::size_t kNonceSize = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
static_assert(kNonceSize == 12 && crypto_aead_chacha20poly1305_ietf_ABYTES == kTagSize);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == RecordingKey::kSize);

Error os_error(int err) { return Error(std::strerror(err)); }

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

/// The nonce prefix followed by the chunk's index, big-endian.
std::array<std::uint8_t, kNonceSize> chunk_nonce(const std::uint8_t* prefix, std::uint64_t index) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::copy(prefix, prefix + 4, nonce.begin());
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  return nonce;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

RecordingKey::RecordingKey(std::span<const std::uint8_t, kSize> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

RecordingKey::~RecordingKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

Result<RecordingKey> recording_key(crypto::SecureStore& store, const std::filesystem::path& lock_file) {
  auto load = [&store]() -> Result<std::optional<RecordingKey>> {
    auto stored = store.get(crypto::kRecordingKeyKey);
    if (!stored) return std::unexpected(stored.error());
    std::optional<RecordingKey> key;
    if (*stored) {
      if ((*stored)->size() == RecordingKey::kSize) key.emplace(std::span<const std::uint8_t, RecordingKey::kSize>((*stored)->data(), RecordingKey::kSize));
      sodium_memzero((*stored)->data(), (*stored)->size());
    }
    return key;
  };
  auto first = load();
  if (!first) return std::unexpected(first.error());
  if (*first) return std::move(**first);

  // Only the making is serialised: whoever gets the lock first stores the key, the others then
  // find it. Without this, two first uses could each seal a recording with a key of their own.
  auto lock = FileLock::exclusive(lock_file);
  if (!lock) return std::unexpected(lock.error());
  auto again = load();
  if (!again) return std::unexpected(again.error());
  if (*again) return std::move(**again);
  std::array<std::uint8_t, RecordingKey::kSize> fresh;
  if (auto r = crypto::os_random(fresh); !r) return std::unexpected(r.error());
  RecordingKey key(fresh);
  auto put = store.put(crypto::kRecordingKeyKey, fresh);
  sodium_memzero(fresh.data(), fresh.size());
  if (!put) return std::unexpected(put.error());
  return key;
}

// ---- writing ----

Result<ChunkWriter> ChunkWriter::create(const std::filesystem::path& path, const RecordingKey& key) {
  std::array<std::uint8_t, 4> prefix;
  if (auto r = crypto::os_random(prefix); !r) return std::unexpected(r.error());
  return create(path, key, prefix);
}

Result<ChunkWriter> ChunkWriter::create(const std::filesystem::path& path, const RecordingKey& key,
                                        std::array<std::uint8_t, 4> prefix) {
  if (!sodium_ready()) return fail("seal failed");
  std::array<std::uint8_t, kHeaderSize> header{'T', 'W', 'R', 'E', 'C', 0x01};
  std::copy(prefix.begin(), prefix.end(), header.begin() + 6);
  put_u32(header.data() + 10, kChunkPlain);
  // Readers may open the file while it grows; Linux needs no sharing flags for that.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  ChunkWriter writer(fd, key, header);
  if (auto r = writer.out(header); !r) return std::unexpected(r.error());
  return writer;
}

ChunkWriter::ChunkWriter(int fd, const RecordingKey& key, std::array<std::uint8_t, kHeaderSize> header)
    : fd_(fd), key_(key), header_(header), chunk_(4 + kChunkPlain + kTagSize) {
  buffer_.reserve(kWriteBuffer);
}

ChunkWriter::ChunkWriter(ChunkWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      key_(o.key_),
      header_(o.header_),
      counter_(o.counter_),
      written_(o.written_),
      chunk_(std::move(o.chunk_)),
      plain_(o.plain_),
      buffer_(std::move(o.buffer_)) {}

ChunkWriter& ChunkWriter::operator=(ChunkWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    key_ = o.key_;
    header_ = o.header_;
    counter_ = o.counter_;
    written_ = o.written_;
    chunk_ = std::move(o.chunk_);
    plain_ = o.plain_;
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

ChunkWriter::~ChunkWriter() {
  // Dropped without `close`: what was written stays, without the end marker.
  if (fd_ >= 0) ::close(fd_);
  if (!chunk_.empty()) sodium_memzero(chunk_.data(), chunk_.size());
}

Result<void> ChunkWriter::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail("recording closed");
  while (!bytes.empty()) {
    const std::size_t take = std::min<std::size_t>(bytes.size(), kChunkPlain - plain_);
    std::memcpy(chunk_.data() + 4 + plain_, bytes.data(), take);
    plain_ += take;
    bytes = bytes.subspan(take);
    if (plain_ == kChunkPlain) {
      if (auto r = seal_chunk(); !r) return r;
    }
  }
  return {};
}

Result<void> ChunkWriter::seal_chunk() {
  const std::size_t n = plain_;
  plain_ = 0;
  const auto nonce = chunk_nonce(header_.data() + 6, counter_);
  std::uint8_t* text = chunk_.data() + 4;
  unsigned long long tag_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(text, text + n, &tag_len, text, n, header_.data(),
                                                         header_.size(), nullptr, nonce.data(), key_.data()) != 0) {
    return fail("seal failed");
  }
  ++counter_;
  put_u32(chunk_.data(), static_cast<std::uint32_t>(n + kTagSize));
  if (auto r = out(std::span(chunk_.data(), 4 + n + kTagSize)); !r) return r;
  written_ += n + 4 + kTagSize;
  return {};
}

Result<void> ChunkWriter::out(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > kWriteBuffer) {
    if (auto r = flush(); !r) return r;
  }
  // A whole chunk is larger than the buffer and goes out in one write.
  if (bytes.size() >= kWriteBuffer) return write_all(fd_, bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> ChunkWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = write_all(fd_, buffer_);
  buffer_.clear();
  return r;
}

Result<std::uint64_t> ChunkWriter::close() {
  if (fd_ < 0) return fail("recording closed");
  if (plain_ > 0) {
    if (auto r = seal_chunk(); !r) return std::unexpected(r.error());
  }
  if (auto r = seal_chunk(); !r) return std::unexpected(r.error());  // the end marker
  if (auto r = flush(); !r) return std::unexpected(r.error());
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return written_;
}

// ---- reading ----

Result<bool> decrypt_recording(const ReadExact& read, const RecordingKey& key, const PlainSink& sink) {
  if (!sodium_ready()) return fail(kWrongKey);
  std::array<std::uint8_t, kHeaderSize> header;
  auto got = read(header);
  if (!got || !*got) return fail(kNotARecording);
  if (std::memcmp(header.data(), "TWREC\x01", 6) != 0) return fail(kNotARecording);
  const std::uint32_t max_chunk = get_u32(header.data() + 10);
  if (max_chunk == 0 || max_chunk > kMaxChunkLimit) return fail(kDamaged);

  std::vector<std::uint8_t> chunk(std::size_t{max_chunk} + kTagSize);
  for (std::uint64_t index = 0;; ++index) {
    std::array<std::uint8_t, 4> length;
    auto l = read(length);
    if (!l) return std::unexpected(l.error());
    if (!*l) return false;
    const std::uint32_t len = get_u32(length.data());
    if (len < kTagSize || len > std::uint64_t{max_chunk} + kTagSize) return fail(kDamaged);
    // A chunk cut short is the end of what reached the disk, whatever the reason.
    auto body = read(std::span(chunk.data(), len));
    if (!body || !*body) return false;
    const std::size_t n = len - kTagSize;
    const auto nonce = chunk_nonce(header.data() + 6, index);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(chunk.data(), nullptr, chunk.data(), n, chunk.data() + n,
                                                           header.data(), header.size(), nonce.data(),
                                                           key.data()) != 0) {
      sodium_memzero(chunk.data(), chunk.size());
      return fail(kWrongKey);
    }
    if (n == 0) return true;
    if (auto r = sink(std::span<const std::uint8_t>(chunk.data(), n)); !r) return std::unexpected(r.error());
  }
}

Result<bool> decrypt_recording_into(int fd, const RecordingKey& key, const PlainSink& sink) {
  // Reads go through a large buffer: a system call per length field would cost more than the
  // copy out of the buffer.
  constexpr std::size_t kReadBuffer = 256 * 1024;
  std::vector<std::uint8_t> buffer(kReadBuffer);
  std::size_t at = 0;
  std::size_t end = 0;
  ReadExact read = [&](std::span<std::uint8_t> out) -> Result<bool> {
    while (!out.empty()) {
      if (at == end) {
        at = end = 0;
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) < 0) {
          if (errno != EINTR) return std::unexpected(os_error(errno));
        }
        if (n == 0) return false;
        end = static_cast<std::size_t>(n);
      }
      const std::size_t take = std::min(out.size(), end - at);
      std::memcpy(out.data(), buffer.data() + at, take);
      at += take;
      out = out.subspan(take);
    }
    return true;
  };
  return decrypt_recording(read, key, sink);
}

}  // namespace tw::engine::recording
