/*
 * Writes a recording as a file of sealed chunks and reads such a file back. On the way in,
 * plaintext collects in one fixed buffer, is encrypted there when the buffer is full and goes out
 * behind its length field; `close` seals the rest and adds an empty chunk. On the way back, each
 * chunk is opened under a nonce rebuilt from the header's prefix and the chunk's position, then
 * handed to the sink. Both sides must count chunks from 0 and authenticate the same 14 header
 * bytes, or no tag verifies. The key comes from `recording_key`, which makes it at first use.
 */
#include "recording/container.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "recording/file_lock.hpp"
#include "tw/common/os_error.hpp"
#include "tw/crypto/random.hpp"

namespace tw::engine::recording {
namespace {

constexpr std::size_t kNonceSize = 12;

using common::os_error;

// Big-endian, matching `get_u32`: the length field of a full chunk, 65,552, becomes 00 01 00 10.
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
  // Bytes 0 to 3 hold the prefix and 4 to 11 the index: index 258 ends the nonce in 01 02. Writer
  // and reader must build it alike.
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::copy(prefix, prefix + 4, nonce.begin());
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  return nonce;
}

// Fetched once: an implicit fetch on every initialisation costs more than sealing a chunk. The
// digest library's implementation runs about three times as fast as the other at hand here.
const EVP_CIPHER* chacha20_poly1305() {
  // The static keeps a failed fetch too: after a null result, every later `Aead::make` in this
  // process reports "bad recording key".
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

EVP_CIPHER_CTX* context(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }

// OpenSSL takes lengths as int. The largest text passed here is a chunk of 1 MiB, so nothing is
// cut off.
int length(std::size_t n) { return static_cast<int>(n); }

}  // namespace

RecordingKey::RecordingKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// A plain memset on memory about to die may be optimised away; OPENSSL_cleanse is not. Each copy
// of a key wipes its own bytes.
RecordingKey::~RecordingKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<Aead> Aead::make(const RecordingKey& key) {
  EVP_CIPHER_CTX* ctx = chacha20_poly1305() != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
  if (ctx == nullptr) return fail("bad recording key");
  // Owned from here on, so the failure return below frees the context.
  Aead aead(ctx);
  // Sets only the cipher and key; -1 leaves the direction open. `seal` and `open` later pass just
  // a nonce and a direction, which spares them setting the key again for each chunk.
  if (EVP_CipherInit_ex2(ctx, chacha20_poly1305(), key.data(), nullptr, -1, nullptr) != 1) {
    return fail("bad recording key");
  }
  return aead;
}

// The source is left with null, which EVP_CIPHER_CTX_free accepts, so its destructor does no harm.
Aead::Aead(Aead&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(context(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// Freeing the context wipes the key held in it.
Aead::~Aead() { EVP_CIPHER_CTX_free(context(ctx_)); }

// The order is fixed: nonce, then `aad` (a null output marks it as authenticated only), then the
// text, then the final step, after which the tag can be fetched. A nonce must not be used twice
// under one key. On false, `text` may already be partly encrypted.
bool Aead::seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                std::span<std::uint8_t> text, std::span<std::uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = context(ctx_);
  int n = 0;
  return EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
         EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), length(aad.size())) == 1 &&
         EVP_CipherUpdate(ctx, text.data(), &n, text.data(), length(text.size())) == 1 &&
         EVP_CipherFinal_ex(ctx, text.data() + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, length(kTagSize), tag.data()) == 1;
}

// The expected tag has to be set before the final step, which checks it. Until then `out` already
// holds unverified plaintext, so a caller may use it only after true.
bool Aead::open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> in, std::span<const std::uint8_t, kTagSize> tag,
                std::span<std::uint8_t> out) {
  EVP_CIPHER_CTX* ctx = context(ctx_);
  int n = 0;
  // The tag is compared in constant time by the final step.
  const bool ok =
      EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, length(kTagSize), const_cast<std::uint8_t*>(tag.data())) == 1 &&
      EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), length(aad.size())) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), length(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &n) == 1;
  // The plaintext of a chunk that fails its check is never handed out.
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

Result<RecordingKey> recording_key(crypto::SecureStore& store, const std::filesystem::path& lock_file) {
  // A missing value and one of the wrong length both give an empty optional, which leads to a new
  // key. A store error is passed on instead: taking it for "missing" would replace a key that
  // older recordings still need.
  auto load = [&store]() -> Result<std::optional<RecordingKey>> {
    auto stored = store.get(crypto::kRecordingKeyKey);
    if (!stored) return std::unexpected(stored.error());
    std::optional<RecordingKey> key;
    if (*stored) {
      if ((*stored)->size() == RecordingKey::kSize)
        key.emplace(std::span<const std::uint8_t, RecordingKey::kSize>((*stored)->data(), RecordingKey::kSize));
      OPENSSL_cleanse((*stored)->data(), (*stored)->size());
    }
    return key;
  };
  // The usual case, a key already stored, ends here without touching the lock file.
  auto first = load();
  if (!first) return std::unexpected(first.error());
  if (*first) return std::move(**first);

  // Only the making is serialised: whoever gets the lock first stores the key, the others then
  // find it. Without this, two first uses could each seal a recording with a key of their own.
  auto lock = FileLock::exclusive(lock_file);
  if (!lock) return std::unexpected(lock.error());
  // Another holder of the lock may have stored a key since the first look; overwriting it would
  // make that holder's recordings unreadable.
  auto again = load();
  if (!again) return std::unexpected(again.error());
  if (*again) return std::move(**again);
  std::array<std::uint8_t, RecordingKey::kSize> fresh;
  if (auto r = crypto::os_random(fresh); !r) return std::unexpected(r.error());
  RecordingKey key(fresh);
  auto put = store.put(crypto::kRecordingKeyKey, fresh);
  // Wiped before the result of `put` is looked at, so the failure path leaves no copy in `fresh`
  // either.
  OPENSSL_cleanse(fresh.data(), fresh.size());
  // A key that was not stored is not returned, since a recording sealed with it could not be
  // opened later.
  if (!put) return std::unexpected(put.error());
  return key;
}

// ---- writing ----

Result<ChunkWriter> ChunkWriter::create(const std::filesystem::path& path, const RecordingKey& key) {
  // Chunk indexes start at 0 in each file while the key stays the same, so this prefix is what
  // tells the nonces of two files apart.
  std::array<std::uint8_t, 4> prefix;
  if (auto r = crypto::os_random(prefix); !r) return std::unexpected(r.error());
  return create(path, key, prefix);
}

Result<ChunkWriter> ChunkWriter::create(const std::filesystem::path& path, const RecordingKey& key,
                                        std::array<std::uint8_t, 4> prefix) {
  // Made before the file is opened: a key failure must not truncate a recording already at `path`.
  auto aead = Aead::make(key);
  if (!aead) return std::unexpected(aead.error());
  // Layout: six fixed bytes, the prefix at 6 to 9, the chunk size at 10 to 13 (65,536 is 00 01 00
  // 00). The whole header is authenticated with each chunk, so a changed header byte makes the
  // chunks fail.
  std::array<std::uint8_t, kHeaderSize> header{'T', 'W', 'R', 'E', 'C', 0x01};
  std::copy(prefix.begin(), prefix.end(), header.begin() + 6);
  put_u32(header.data() + 10, kChunkPlain);
  // Readers may open the file while it grows; Linux needs no sharing flags for that.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  ChunkWriter writer(fd, std::move(*aead), header);
  // Only buffered at this point: 14 bytes are below the buffer's size, so they reach the file with
  // the first full chunk or in `close`. `written_` counts them from the start.
  if (auto r = writer.out(header); !r) return std::unexpected(r.error());
  return writer;
}

ChunkWriter::ChunkWriter(int fd, Aead aead, std::array<std::uint8_t, kHeaderSize> header)
    : fd_(fd), aead_(std::move(aead)), header_(header), chunk_(4 + kChunkPlain + kTagSize) {
  buffer_.reserve(kWriteBuffer);
}

// The moved-from `chunk_` is empty, which the destructor takes as nothing to wipe.
ChunkWriter::ChunkWriter(ChunkWriter&& o) noexcept
    : fd_(std::move(o.fd_)),
      aead_(std::move(o.aead_)),
      header_(o.header_),
      counter_(o.counter_),
      written_(o.written_),
      chunk_(std::move(o.chunk_)),
      plain_(o.plain_),
      buffer_(std::move(o.buffer_)) {}

ChunkWriter& ChunkWriter::operator=(ChunkWriter&& o) noexcept {
  if (this != &o) {
    fd_ = std::move(o.fd_);
    aead_ = std::move(o.aead_);
    header_ = o.header_;
    counter_ = o.counter_;
    written_ = o.written_;
    chunk_ = std::move(o.chunk_);
    plain_ = o.plain_;
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

// Does not flush: a writer dropped before its first full chunk leaves an empty file, as the header
// is still in `buffer_`.
ChunkWriter::~ChunkWriter() {
  // Dropped without `close`: what was written stays, without the end marker (`fd_` closes itself).
  if (!chunk_.empty()) OPENSSL_cleanse(chunk_.data(), chunk_.size());
}

Result<void> ChunkWriter::write(std::span<const std::uint8_t> bytes) {
  if (!fd_) return fail("recording closed");
  while (!bytes.empty()) {
    // Never zero, since a full chunk is sealed at once and `plain_` starts again at 0. 70,000
    // bytes into an empty chunk take two passes: 65,536 are sealed and 4,464 wait.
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

// Seals the first `plain_` bytes of `chunk_` where they lie, with the tag right behind them. With
// `plain_` at 0 it produces the end marker, a bare length field and tag of 20 bytes.
Result<void> ChunkWriter::seal_chunk() {
  const std::size_t n = plain_;
  plain_ = 0;
  const auto nonce = chunk_nonce(header_.data() + 6, counter_);
  std::uint8_t* text = chunk_.data() + 4;
  if (!aead_.seal(nonce, header_, std::span(text, n), std::span<std::uint8_t, kTagSize>(text + n, kTagSize))) {
    return fail("seal failed");
  }
  // Raised before the bytes go out, so after a failed write the same nonce is not used for other
  // plaintext.
  ++counter_;
  // The length counts the tag but not its own four bytes: 65,552 for a full chunk, 16 for the end
  // marker.
  put_u32(chunk_.data(), static_cast<std::uint32_t>(n + kTagSize));
  if (auto r = out(std::span(chunk_.data(), 4 + n + kTagSize)); !r) return r;
  written_ += n + 4 + kTagSize;
  return {};
}

Result<void> ChunkWriter::out(std::span<const std::uint8_t> bytes) {
  // What is buffered must go first, or a large write below would overtake it and break the file's
  // order.
  if (buffer_.size() + bytes.size() > kWriteBuffer) {
    if (auto r = flush(); !r) return r;
  }
  // A whole chunk is larger than the buffer and goes out in one write.
  if (bytes.size() >= kWriteBuffer) return write_all(fd_.get(), bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> ChunkWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = write_all(fd_.get(), buffer_);
  // Emptied even when the write failed: part of it may be in the file already, and a second try
  // would repeat those bytes.
  buffer_.clear();
  return r;
}

Result<std::uint64_t> ChunkWriter::close() {
  if (!fd_) return fail("recording closed");
  // Without this check an empty remainder would be sealed as an end marker, followed by a second
  // one. After 70,000 bytes the file has 14 + 65,556 + 4,484 + 20 = 70,074 bytes.
  if (plain_ > 0) {
    if (auto r = seal_chunk(); !r) return std::unexpected(r.error());
  }
  if (auto r = seal_chunk(); !r) return std::unexpected(r.error());  // the end marker
  if (auto r = flush(); !r) return std::unexpected(r.error());
  // Linux releases the descriptor even when close is interrupted, so EINTR counts as closed.
  if (fd_.close() != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return written_;
}

// ---- reading ----

Result<bool> decrypt_recording(const ReadView& read, const RecordingKey& key, const PlainSink& sink) {
  auto aead = Aead::make(key);
  if (!aead) return std::unexpected(aead.error());
  auto got = read(kHeaderSize);
  if (!got || got->size() < kHeaderSize) return fail(kNotARecording);
  std::array<std::uint8_t, kHeaderSize> header;
  // Copied because the view ends with the next `read`, while the header is needed for every chunk.
  std::copy(got->begin(), got->end(), header.begin());
  if (std::memcmp(header.data(), "TWREC\x01", 6) != 0) return fail(kNotARecording);
  const std::uint32_t max_chunk = get_u32(header.data() + 10);
  // Bounds the allocation below, as the header is not authenticated until the first chunk opens.
  if (max_chunk == 0 || max_chunk > kMaxChunkLimit) return fail(kDamaged);

  // Chunks are opened from the source's bytes straight into this buffer.
  std::vector<std::uint8_t> plain(max_chunk);
  // The index is not stored in the file but counted, so a chunk that was moved, repeated or left
  // out before another fails its tag.
  for (std::uint64_t index = 0;; ++index) {
    auto length = read(4);
    if (!length) return std::unexpected(length.error());
    if (length->size() < 4) return false;
    const std::uint32_t len = get_u32(length->data());
    if (len < kTagSize || len > std::uint64_t{max_chunk} + kTagSize) return fail(kDamaged);
    // A chunk cut short is the end of what reached the disk, whatever the reason.
    auto body = read(len);
    if (!body || body->size() < len) return false;
    const std::size_t n = len - kTagSize;
    const auto nonce = chunk_nonce(header.data() + 6, index);
    const std::span<std::uint8_t> text(plain.data(), n);
    // A failed tag cannot tell a foreign key from altered bytes; both give this message. Chunks
    // before it have already reached the sink.
    if (!aead->open(nonce, header, body->first(n), body->subspan(n).first<kTagSize>(), text)) return fail(kWrongKey);
    // The marker counts only once its tag has verified. Bytes after it are not read.
    if (n == 0) return true;
    // The sink must use or copy the bytes before it returns, as the next chunk overwrites them.
    if (auto r = sink(text); !r) return std::unexpected(r.error());
  }
}

Result<bool> decrypt_recording_into(int fd, const RecordingKey& key, const PlainSink& sink) {
  // Large reads into one buffer whose bytes are opened where they lie: a system call per length
  // field, or a copy of every chunk out of the buffer, would cost more.
  std::vector<std::uint8_t> buffer(std::size_t{1} << 17);
  std::size_t at = 0;
  std::size_t end = 0;
  // Unread bytes lie between `at` and `end`. When fewer than `n` are left, they move to the front
  // and the rest of the buffer is filled behind them, which invalidates the view given out before.
  ReadView read = [&](std::size_t n) -> Result<std::span<const std::uint8_t>> {
    if (end - at < n) {
      std::memmove(buffer.data(), buffer.data() + at, end - at);
      end -= at;
      at = 0;
      // Needed for containers whose chunks exceed the 128 KiB buffer; a header may allow up to 1
      // MiB.
      if (buffer.size() < n) buffer.resize(n);
      while (end < n) {
        const ssize_t got = ::read(fd, buffer.data() + end, buffer.size() - end);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error(errno));
        if (got == 0) break;
        end += static_cast<std::size_t>(got);
      }
    }
    // Shorter than `n` only at the end of the file, which is how `decrypt_recording` notices a
    // cut.
    const std::span<const std::uint8_t> view(buffer.data() + at, std::min(n, end - at));
    at += view.size();
    return view;
  };
  return decrypt_recording(read, key, sink);
}

// On failure, part of `bytes` may already be in the file.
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

}  // namespace tw::engine::recording
