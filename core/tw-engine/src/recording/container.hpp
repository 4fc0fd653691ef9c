#pragma once
// The encrypted recording container: a 14-byte header, then chunks of at most 65,536 plaintext
// bytes, each sealed with ChaCha20-Poly1305 (RFC 8439) under this PC's recording key, and an
// empty chunk as the end marker.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "tw/common/fd.hpp"
#include "tw/common/result.hpp"
#include "tw/crypto/secure_store.hpp"

namespace tw::engine::recording {

inline constexpr std::size_t kHeaderSize = 14;
inline constexpr std::size_t kTagSize = 16;
/// The plaintext the writer puts into every chunk but the last.
inline constexpr std::uint32_t kChunkPlain = 65536;
/// The largest maximum chunk a reader accepts from a header.
inline constexpr std::uint32_t kMaxChunkLimit = 1u << 20;
inline constexpr std::size_t kWriteBuffer = 8192;

inline constexpr const char* kNotARecording = "this is not a Tarnwick recording";
inline constexpr const char* kDamaged = "this recording is damaged";
inline constexpr const char* kWrongKey = "this recording cannot be decrypted with this PC's key";
inline constexpr const char* kTooLarge =
    "this recording is too large to play inside the app; export it and open the file instead";

/// The 32-byte recording key; wiped when it goes.
class RecordingKey {
public:
  static constexpr std::size_t kSize = 32;
  explicit RecordingKey(std::span<const std::uint8_t, kSize> bytes);
  RecordingKey(const RecordingKey&) = default;
  RecordingKey& operator=(const RecordingKey&) = default;
  ~RecordingKey();
  const std::uint8_t* data() const { return bytes_.data(); }
  friend bool operator==(const RecordingKey& a, const RecordingKey& b) { return a.bytes_ == b.bytes_; }

private:
  std::array<std::uint8_t, kSize> bytes_;
};

/// Loads "recording-key" from the store, making it when it is missing or not 32 bytes long. The
/// making is serialised by an exclusive lock on `lock_file` (created with its missing parents),
/// so threads and processes that start at once all end with the one key that stays stored.
Result<RecordingKey> recording_key(crypto::SecureStore& store, const std::filesystem::path& lock_file);

/// ChaCha20-Poly1305 under one key, for one thread at a time.
class Aead {
public:
  /// "bad recording key" when the cipher cannot take the key.
  static Result<Aead> make(const RecordingKey& key);
  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  /// Encrypts `text` in place and writes its tag.
  bool seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> text,
            std::span<std::uint8_t, kTagSize> tag);
  /// Decrypts `in` into `out` (the same size; they may be the same bytes); false when the tag
  /// does not verify, and `out` is then wiped.
  bool open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> in, std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> out);

private:
  explicit Aead(void* ctx) : ctx_(ctx) {}
  void* ctx_ = nullptr;
};

/// The writing side of one container. Not shared between threads.
class ChunkWriter {
public:
  /// Creates (or truncates) the file and writes the header with a fresh random nonce prefix.
  static Result<ChunkWriter> create(const std::filesystem::path& path, const RecordingKey& key);
  /// The same with a given prefix (tests pin the bytes).
  static Result<ChunkWriter> create(const std::filesystem::path& path, const RecordingKey& key,
                                    std::array<std::uint8_t, 4> prefix);

  ChunkWriter(ChunkWriter&& other) noexcept;
  ChunkWriter& operator=(ChunkWriter&& other) noexcept;
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter();

  /// Takes every byte; seals and writes each chunk as it fills.
  Result<void> write(std::span<const std::uint8_t> bytes);
  /// Seals what is buffered, writes the end marker, flushes and closes; the file's size.
  Result<std::uint64_t> close();
  /// Bytes of the file so far, as if every sealed chunk were on disk.
  std::uint64_t written() const { return written_; }

private:
  ChunkWriter(int fd, Aead aead, std::array<std::uint8_t, kHeaderSize> header);
  Result<void> seal_chunk();
  Result<void> out(std::span<const std::uint8_t> bytes);
  Result<void> flush();

  common::Fd fd_;
  /// The sealing key.
  Aead aead_;
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::uint64_t counter_ = 0;
  std::uint64_t written_ = kHeaderSize;
  /// Length field, plaintext (sealed in place) and room for the tag: one write per chunk.
  std::vector<std::uint8_t> chunk_;
  std::size_t plain_ = 0;
  std::vector<std::uint8_t> buffer_;
};

/// The next `n` bytes of a container, or fewer when it ends first (which is not an error). The
/// view stays valid until the next call.
using ReadView = std::function<Result<std::span<const std::uint8_t>>(std::size_t n)>;
/// Takes the plaintext of each chunk as it is opened.
using PlainSink = std::function<Result<void>(std::span<const std::uint8_t>)>;

/// Reads a container and hands on its plaintext in order; true when the end marker was seen. A
/// source that ends inside a length field or a chunk stops the read with what was opened before.
Result<bool> decrypt_recording(const ReadView& read, const RecordingKey& key, const PlainSink& sink);

/// `decrypt_recording` over an open file descriptor.
Result<bool> decrypt_recording_into(int fd, const RecordingKey& key, const PlainSink& sink);

/// Writes all of `bytes` to `fd`, again after an interrupted or short write.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace tw::engine::recording
