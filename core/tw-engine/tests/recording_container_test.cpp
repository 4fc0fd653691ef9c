/*
 * Checks the byte layout of the encrypted recording container, the reader's answers to damaged or
 * cut files, and the creation of the one stored recording key. Most container tests write plain
 * bytes through ChunkWriter with a fixed key and nonce prefix, read the file back, alter the bytes
 * if the case needs it, and pass them to decrypt(), which feeds decrypt_recording from memory.
 * Fixed inputs make the output repeatable, so exact bytes can be compared. The key tests work on a
 * store instead, the last one racing threads in forked processes.
 */
#include "recording/container.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sodium.h>
#include <algorithm>
#include <barrier>

#include <set>
#include <thread>

#include "recording_support.hpp"

namespace tw::engine::recording {
namespace {

using namespace tw::engine::testing;

const RecordingKey kKey = [] {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return RecordingKey(k);
}();
constexpr std::array<std::uint8_t, 4> kPrefix{0xA1, 0xB2, 0xC3, 0xD4};

// The period of 251 does not divide the chunk size, so chunks differ at their starts: byte 0 is 0
// but byte 65,536 is 25. A chunk delivered twice or in the wrong place therefore shows in a
// comparison.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

struct Read {
  Bytes plain;
  bool complete = false;
};

/// Decrypts bytes held in memory, as the file readers do.
Result<Read> decrypt(std::span<const std::uint8_t> file, const RecordingKey& key = kKey) {
  std::size_t at = 0;
  ReadView read = [&](std::size_t n) -> Result<std::span<const std::uint8_t>> {
    // Clamping keeps subspan within its bounds. Near the end the reader gets fewer bytes than it
    // asked for, then an empty view, which is how it learns that the file is over.
    const auto view = file.subspan(at, std::min(n, file.size() - at));
    at += view.size();
    return view;
  };
  Read got;
  auto complete = decrypt_recording(read, key, [&got](std::span<const std::uint8_t> p) -> Result<void> {
    got.plain.insert(got.plain.end(), p.begin(), p.end());
    return {};
  });
  // Plaintext delivered before the error is dropped here, so failing cases can compare only the
  // error text.
  if (!complete) return std::unexpected(complete.error());
  got.complete = *complete;
  return got;
}

class Container : public RecordingDir {
protected:
  /// The container's bytes after writing `plain` in pieces of `piece` bytes and closing.
  Bytes written(std::span<const std::uint8_t> plain, std::size_t piece = 1000) {
    const fs::path path = root_ / "c.twrec";
    auto writer = ChunkWriter::create(path, kKey, kPrefix);
    EXPECT_TRUE(writer) << writer.error().text();
    // The default piece does not line up with the chunk size: with 70,000 bytes, chunk 0 ends 536
    // bytes into the 66th piece, so the writer has to split that piece between two chunks.
    for (std::size_t at = 0; at < plain.size(); at += piece) {
      EXPECT_TRUE(writer->write(plain.subspan(at, std::min(piece, plain.size() - at))));
    }
    // Closing comes before reading the file back, because the end marker belongs to the expected
    // bytes. The size it returns must equal the file's length.
    auto size = writer->close();
    EXPECT_TRUE(size) << size.error().text();
    Bytes file = read_file(path);
    EXPECT_EQ(size.value_or(0), file.size());
    return file;
  }
};

// Worked out apart from this code, with another ChaCha20-Poly1305 implementation.
TEST_F(Container, GoldenHeaderAndTwoChunks) {
  const std::string_view text = "hello, recording";
  const Bytes file = written(common::as_bytes(text));
  // The header takes 14 bytes: 6 of magic and version, 4 of nonce prefix, and the maximum chunk
  // size, 0x00010000 = 65,536. A length counts ciphertext plus the 16-byte tag, so 16 characters
  // give 0x20, and the end marker, an empty chunk, gives 0x10.
  EXPECT_EQ(file, hex("545752454301 a1b2c3d4 00010000"                // header
                      "00000020 8df3ab6224c86ea1c2165bb3eb0b704a"     // chunk 0: length, ciphertext,
                      "27d7c458ba4a0aa7f015aa7a1ddb2d9d"              //   tag
                      "00000010 5ffe663ee4c6bd33fcd2edf9e95f68c8"));  // end marker (index 1)
  auto back = decrypt(file);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->plain, Bytes(text.begin(), text.end()));
  EXPECT_TRUE(back->complete);
}

TEST_F(Container, ChunkBoundaries) {
  // 65,536 bytes: one full chunk, then the end marker as chunk 1.
  const Bytes full = written(counting(65536));
  // Header 14, then 4 bytes of length and 16 of tag around the data, then 20 for the end marker.
  EXPECT_EQ(full.size(), 14 + 65536 + 20 + 20);
  EXPECT_EQ(Bytes(full.begin() + 14, full.begin() + 18), hex("00010010"));
  // 65,537 bytes: a full chunk, a chunk of one byte, the end marker as chunk 2 (the last two
  // worked out apart from this code).
  const Bytes more = written(counting(65537), 4096);
  ASSERT_EQ(more.size(), 14 + 65537 + 3 * 20);
  // The last 41 bytes are the one-byte chunk (4 + 1 + 16 = 21) and the end marker (20).
  EXPECT_EQ(Bytes(more.end() - 41, more.end()),
            hex("00000011 bf 6fc5c3e3bfea9ccc2a64cc94dd1a2971 00000010 9d065313e42bb153101331f5ad4935b2"));
  for (const Bytes* file : {&full, &more}) {
    auto back = decrypt(*file);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->plain, counting(file == &full ? 65536 : 65537));
    EXPECT_TRUE(back->complete);
  }
}

TEST_F(Container, ReaderCases) {
  const Bytes plain = counting(70000);
  const Bytes good = written(plain);
  const std::size_t chunk0 = 4 + 65536 + 16;
  // Chunk 1 begins at 14 + 65,556 = 65,570 and holds the remaining 4,464 bytes of data.
  const std::size_t chunk1_at = 14 + chunk0;
  const Bytes head(good.begin(), good.begin() + 14);
  const Bytes first(plain.begin(), plain.begin() + 65536);

  auto with = [&good](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  auto cut = [&good](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  Bytes swapped(head);  // chunk 1 (4,464 bytes of data) first, then chunk 0
  swapped.insert(swapped.end(), good.begin() + chunk1_at, good.end() - 20);
  swapped.insert(swapped.end(), good.begin() + 14, good.begin() + chunk1_at);
  swapped.insert(swapped.end(), good.end() - 20, good.end());
  const Bytes small = counting(10);
  Bytes after_marker = written(small);  // nothing after the end marker is read, not even a bad length
  after_marker.insert(after_marker.end(), {0, 0, 0, 15, 1, 2, 3});
  std::array<std::uint8_t, 32> other{};
  other[0] = 1;

  // A Read in expect means decryption must succeed with that content; a string is the exact error
  // text. Without a key of its own, a case uses kKey.
  struct Case {
    std::string name;
    Bytes file;
    std::variant<Read, std::string> expect;
    std::optional<RecordingKey> key = std::nullopt;
  };
  // Offsets into the header: 0 is the magic, 5 the version, 7 lies in the nonce prefix, 10 starts
  // the maximum, and 14 is the first chunk's length. A length must be between 16, a bare tag, and
  // the maximum + 16, here 65,552. A cut after the header is no error: the whole chunks before it
  // are delivered and complete stays false.
  const Case cases[] = {
      {"whole", good, Read{plain, true}},
      {"header only", head, Read{{}, false}},
      {"empty file", {}, kNotARecording},
      {"13 bytes", cut(13), kNotARecording},
      {"version 2", with(5, {0x02}), kNotARecording},
      {"another magic", with(0, {'T', 'W', 'R', 'E', 'D'}), kNotARecording},
      {"maximum chunk 0", with(10, {0, 0, 0, 0}), kDamaged},
      {"maximum chunk 1 MiB + 1", with(10, {0x00, 0x10, 0x00, 0x01}), kDamaged},
      {"length 15", with(14, {0, 0, 0, 15}), kDamaged},
      {"length above maximum + 16", with(14, {0x00, 0x01, 0x00, 0x11}), kDamaged},
      {"cut in a length field", cut(chunk1_at + 2), Read{first, false}},
      {"cut in a chunk", cut(chunk1_at + 100), Read{first, false}},
      {"cut before the end marker", cut(good.size() - 20), Read{plain, false}},
      {"bytes after the end marker", after_marker, Read{small, true}},
      {"chunks swapped", swapped, kWrongKey},
      {"nonce prefix byte flipped", with(7, {0x00}), kWrongKey},
      {"ciphertext byte flipped", with(chunk1_at + 10, {0x00}), kWrongKey},
      {"another PC's key", good, kWrongKey, RecordingKey(other)},
  };
  for (const Case& c : cases) {
    auto got = decrypt(c.file, c.key.value_or(kKey));
    if (const auto* text = std::get_if<std::string>(&c.expect)) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), *text) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->plain, std::get<Read>(c.expect).plain) << c.name;
      EXPECT_EQ(got->complete, std::get<Read>(c.expect).complete) << c.name;
    }
  }
}

TEST_F(Container, ReaderTakesTheMaximumItsHeaderStates) {
  // A header may state any maximum up to 1 MiB; a chunk of exactly that size then opens.
  Bytes header = hex("545752454301 a1b2c3d4 00100000");
  // Builds header and chunk by hand with libsodium, since the writer's files state a maximum of
  // 65,536.
  auto one_chunk = [&](std::size_t n) {
    const Bytes plain = counting(n);
    Bytes chunk(4 + n + 16);
    // The length is stored high byte first: for n = 1,048,576 it is 0x00100010, giving 00 10 00
    // 10.
    chunk[0] = static_cast<std::uint8_t>((n + 16) >> 24);
    chunk[1] = static_cast<std::uint8_t>((n + 16) >> 16);
    chunk[2] = static_cast<std::uint8_t>((n + 16) >> 8);
    chunk[3] = static_cast<std::uint8_t>(n + 16);
    // The prefix fills the first four bytes of the nonce; the other eight stay zero for chunk
    // index 0.
    std::array<std::uint8_t, 12> nonce{0xA1, 0xB2, 0xC3, 0xD4};
    unsigned long long tag = 0;
    // The tag goes straight after the ciphertext, and the header is authenticated as additional
    // data, so a chunk opens only under the header it was sealed with.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(chunk.data() + 4, chunk.data() + 4 + n, &tag, plain.data(), n,
                                                       header.data(), header.size(), nullptr, nonce.data(),
                                                       kKey.data());
    Bytes file = header;
    file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
  };
  auto got = decrypt(one_chunk(1 << 20));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->plain.size(), std::size_t{1} << 20);
  // No end marker follows the chunk, so the recording counts as incomplete.
  EXPECT_FALSE(got->complete);
}

/// A store whose reads fail.
struct FailingStore final : crypto::SecureStore {
  Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view) override { return fail("store unreadable"); }
  Result<void> put(std::string_view, std::span<const std::uint8_t>) override { return fail("store unwritable"); }
  Result<void> remove(std::string_view) override { return {}; }
};

TEST_F(Container, RecordingKeyIsMadeOnceAndKept) {
  auto& store = *location_.store;
  auto made = recording_key(store, location_.key_lock);
  ASSERT_TRUE(made) << made.error().text();
  auto stored = store.get(crypto::kRecordingKeyKey);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size(), 32u);
  auto again = recording_key(store, location_.key_lock);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *made);

  // A stored value of another length is replaced by a new 32-byte key.
  const Bytes short_key(16, 7);
  ASSERT_TRUE(store.put(crypto::kRecordingKeyKey, short_key));
  auto replaced = recording_key(store, location_.key_lock);
  ASSERT_TRUE(replaced);
  stored = store.get(crypto::kRecordingKeyKey);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size(), 32u);
  // The key handed back must be the one now stored, or a later call would return a different one.
  EXPECT_TRUE(RecordingKey(std::span<const std::uint8_t, 32>((*stored)->data(), 32)) == *replaced);

  FailingStore failing;
  // The text is that of get, not put: an unreadable store is reported, and no new key is written
  // over what it may hold.
  EXPECT_EQ(recording_key(failing, location_.key_lock).error().text(), "store unreadable");
}

// Two processes with four threads each ask for the key of an empty store at the same moment;
// each must end with the key that stays stored, or recordings would be sealed with a lost key.
TEST_F(Container, FirstKeyIsOneKeyAcrossProcessesAndThreads) {
  constexpr int kProcesses = 2;
  constexpr int kThreads = 4;
  // Each round uses a new directory, because the race exists only while no key is stored.
  for (int round = 0; round < 10; ++round) {
    const fs::path data = root_ / ("round-" + std::to_string(round));
    const fs::path lock = data / "recording-key.lock";
    ASSERT_TRUE(crypto::open_secure_store(data / "secure"));
    // Closing go starts the children; keys carries their results back to the parent.
    int go[2];
    int keys[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(keys), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(keys[0]);
        std::vector<std::thread> threads;
        // Counts the four workers plus the child's main thread, which arrives only once go is
        // closed, so the workers are released together with their stores already open.
        std::barrier ready(kThreads + 1);
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&] {
            auto store = crypto::open_secure_store(data / "secure");
            ready.arrive_and_wait();
            auto key = store ? recording_key(**store, lock) : std::unexpected(store.error());
            // A key makes 64 hex digits and a newline. One write this short to a pipe is atomic,
            // so lines from different threads and processes do not mix.
            const std::string line = (key ? common::hex_encode(std::span(key->data(), 32)) : "error") + "\n";
            (void)!::write(keys[1], line.data(), line.size());
          });
        }
        // The read returns at end of file, which needs every copy of the write end closed; that is
        // why each child closes its own go[1] first.
        char byte;
        (void)!::read(go[0], &byte, 1);  // every process starts when the parent closes the pipe
        ready.arrive_and_wait();
        // Joining comes first because _exit would end threads that have not yet written their
        // line.
        for (auto& t : threads) t.join();
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(keys[1]);
    ::close(go[1]);
    std::string lines;
    char buf[512];
    // Ends when both children have exited, as the parent has closed its own write end. The
    // expected 520 bytes exceed the buffer, so more than one read is needed.
    for (ssize_t n; (n = ::read(keys[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
    ::close(keys[0]);
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> seen;
    for (std::size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1)
      seen.insert(lines.substr(at, nl - at));
    auto store = crypto::open_secure_store(data / "secure");
    auto stored = (*store)->get(crypto::kRecordingKeyKey);
    ASSERT_TRUE(stored && *stored);
    // 2 × 4 lines of 65 bytes make 520; a missing line or an "error" line changes the total.
    EXPECT_EQ(lines.size(), std::size_t{kProcesses * kThreads * 65});
    // The set folds equal lines together, so it matches only if all eight threads got the stored
    // key.
    EXPECT_EQ(seen, std::set<std::string>{common::hex_encode(**stored)}) << "round " << round;
  }
}

}  // namespace
}  // namespace tw::engine::recording
