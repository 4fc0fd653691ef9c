/*
 * Runs the file-backed secret store against real temporary folders and checks both what its calls
 * return and what they leave on disk. The fixture opens a store under a new root for each test,
 * and its raw read and write helpers go around the store to inspect, damage or plant files.
 * Entries are sealed under a master key kept in the same folder, so several tests swap, remove or
 * race to create that key. The later tests run threads against one folder to show that replacing
 * entries and cleaning up at opening do not disturb each other.
 */
#include "tw/crypto/secure_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "tw/common/encoding.hpp"

namespace tw::crypto {
namespace {

namespace fs = std::filesystem;
using common::as_bytes;
using Bytes = std::vector<std::uint8_t>;

// Makes an owned copy that can be compared with what get returns, unlike as_bytes, which is used
// for passing input.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class SecureStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "tw-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Neither "data" nor "secure" exists yet, so opening has to create the parent folder too.
    auto s = open_secure_store(root_ / "data" / "secure");
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path folder() const { return root_ / "data" / "secure"; }
  // Returns names in a set, so comparisons do not depend on directory order. Subfolders and links
  // are listed as well, which the cleanup test relies on.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.insert(e.path().filename().string());
    return names;
  }
  // A file that cannot be opened reads as empty rather than failing.
  Bytes read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Overwrites in place with no sealing, locking or temporary file, which is how tests forge
  // damaged entries and leftovers.
  void write(const fs::path& p, const Bytes& b) const {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  fs::path root_;
  std::shared_ptr<SecureStore> store_;
};

TEST_F(SecureStoreTest, KeyRuleAtItsEdges) {
  // The length limit is 96. A single dot may even end a key, but two in a row are refused
  // anywhere, as are separators, spaces, control characters and non-ASCII bytes. Refusing "@"
  // keeps a caller from naming the master key's own file.
  const std::pair<std::string, bool> cases[] = {
      {std::string(96, 'k'), true},
      {std::string(97, 'k'), false},
      {"", false},
      {"a", true},
      {"device-seed:u-123_x.y", true},
      {"ends.", true},
      {"a..b", false},
      {"..", false},
      {"trailing..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {"tab\t", false},
      {"@master-key", false},
  };
  for (const auto& [key, ok] : cases) {
    EXPECT_EQ(valid_store_key(key), ok) << key;
    auto put = store_->put(key, as_bytes("v"));
    auto get = store_->get(key);
    // Removing the entry also clears up after the accepted keys, which the folder check at the end
    // depends on.
    auto del = store_->remove(key);
    if (ok) {
      EXPECT_TRUE(put && get && del) << key;
    } else {
      for (const Error& e : {put.error(), get.error(), del.error()}) EXPECT_EQ(e.text(), "invalid secure-store key");
    }
  }
  // Refused keys never touched the folder: only the master key is there.
  EXPECT_EQ(files(), (std::set<std::string>{"@master-key"}));
}

TEST_F(SecureStoreTest, FileNamesFollowTheKey) {
  // The names entries have always had, for every key without "_".
  EXPECT_EQ(store_file_name("device-seed:42"), "device-seed_42.bin");
  EXPECT_EQ(store_file_name("refresh-token"), "refresh-token.bin");
  EXPECT_EQ(store_file_name("ends."), "ends..bin");
  // ":" becomes "_" in file names, so "_" has to become something else: "a:b" gives a_b.bin and
  // "a_b" gives a+b.bin.
  EXPECT_EQ(store_file_name("a_b"), "a+b.bin");
  ASSERT_TRUE(store_->put("device-seed:42", as_bytes("seed")));
  EXPECT_TRUE(fs::exists(folder() / "device-seed_42.bin"));
  ASSERT_TRUE(store_->put("ends.", as_bytes("x")));
  EXPECT_TRUE(fs::exists(folder() / "ends..bin"));
  // ":" and "_" in the same place are two entries.
  EXPECT_FALSE(store_->get("device-seed_42").value());
  ASSERT_TRUE(store_->put("device-seed_42", as_bytes("other")));
  // Read again after the second put, since a shared file would now return "other" for both keys.
  EXPECT_EQ(store_->get("device-seed:42").value(), bytes("seed"));
  EXPECT_EQ(store_->get("device-seed_42").value(), bytes("other"));
  ASSERT_TRUE(store_->remove("device-seed_42"));
  EXPECT_EQ(store_->get("device-seed:42").value(), bytes("seed"));
}

// Every key of up to four characters from the characters that mapping could confuse has a file
// name of its own.
TEST_F(SecureStoreTest, NoTwoKeysShareAFile) {
  const std::string alphabet = "a:_.-";
  std::map<std::string, std::string> owner;
  // The empty string is just the seed for growing keys; the first round replaces it before
  // anything is checked. Four rounds give 5 + 25 + 125 + 625 = 780 candidates.
  std::vector<std::string> keys{""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const auto& k : keys)
      for (char c : alphabet) longer.push_back(k + c);
    keys = std::move(longer);
    for (const auto& key : keys) {
      // Invalid candidates are skipped here but stay in the list to be extended.
      if (!valid_store_key(key)) continue;
      // emplace keeps the first owner when the name is taken and returns its position, so the
      // message can name both keys.
      auto [it, fresh] = owner.emplace(store_file_name(key), key);
      EXPECT_TRUE(fresh) << "\"" << key << "\" and \"" << it->second << "\" share " << it->first;
    }
  }
}

// A writer killed while it wrote an entry whose key holds "_" leaves a temporary file that the
// next opening still recognises as one.
TEST_F(SecureStoreTest, TemporaryFilesOfKeysWithUnderscoresAreCleanedToo) {
  // write closes the file and holds no lock, so it looks like the leftover of a writer that is
  // gone.
  write(folder() / "a+b.0123456789abcdef.tmp", bytes("left"));
  auto reopened = open_secure_store(folder());
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(fs::exists(folder() / "a+b.0123456789abcdef.tmp"));
}

TEST_F(SecureStoreTest, GetPutReplaceDelete) {
  // A missing entry is a success holding an empty optional, not an error, and removing one
  // succeeds as well.
  auto missing = store_->get("refresh-token");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(store_->remove("refresh-token"));

  ASSERT_TRUE(store_->put("refresh-token", as_bytes("first")));
  ASSERT_TRUE(store_->put("refresh-token", as_bytes("second value")));
  EXPECT_EQ(store_->get("refresh-token").value(), bytes("second value"));
  EXPECT_EQ(files(), (std::set<std::string>{"@master-key", "refresh-token.bin"})) << "no temporary file left";

  // Sealed, not in the clear; files 0600 in a 0700 folder.
  const Bytes sealed = read(folder() / "refresh-token.bin");
  // 12 is the length of "second value"; sealing adds the other 40 bytes.
  EXPECT_EQ(sealed.size(), 24 + 12 + 16u);
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), std::begin("second"), std::end("second") - 1), sealed.end());
  for (const auto& [path, mode] :
       {std::pair{folder(), 0700u}, {folder() / "@master-key", 0600u}, {folder() / "refresh-token.bin", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, which differ between the folder and the files.
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }

  // An empty value must stay distinct from a missing entry: get returns an optional that holds
  // zero bytes.
  ASSERT_TRUE(store_->put("empty", {}));
  EXPECT_EQ(store_->get("empty").value(), Bytes{});

  EXPECT_TRUE(store_->remove("refresh-token"));
  EXPECT_FALSE(store_->get("refresh-token").value());
}

TEST_F(SecureStoreTest, EntriesThatDoNotOpenAreReportedAndLeftAlone) {
  ASSERT_TRUE(store_->put("recording-key", Bytes(32, 7)));
  const fs::path entry = folder() / "recording-key.bin";
  const Bytes good = read(entry);

  struct Case {
    const char* name;
    // Runs inside the loop, after the master key has been saved, so each case starts from an
    // intact store.
    std::function<void()> damage;
    std::string text;
  };
  const Case cases[] = {
      {"flipped byte",
       [&] {
         Bytes b = good;
         // The 32-byte value seals to 72 bytes, so byte 30 is well inside the entry and the length
         // stays right. The 20 bytes of the truncated case are fewer than sealing alone adds,
         // hence the shorter message.
         b[30] ^= 1;
         write(entry, b);
       },
       "cannot unseal recording-key: unseal: the entry is damaged or was sealed under another master key"},
      {"truncated", [&] { write(entry, Bytes(good.begin(), good.begin() + 20)); },
       "cannot unseal recording-key: unseal: the entry is damaged"},
      {"missing master key", [&] { fs::remove(folder() / "@master-key"); },
       "cannot unseal recording-key: unseal: the master key is missing"},
      {"short master key", [&] { write(folder() / "@master-key", Bytes(31, 1)); },
       "cannot unseal recording-key: unseal: the master key is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes master = read(folder() / "@master-key");
    c.damage();
    // Taken after the damage, so the later comparison shows what get did to the file, not what the
    // case did.
    const Bytes before = read(entry);
    auto r = store_->get("recording-key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(read(entry), before) << "the file stays untouched";
    write(entry, good);
    write(folder() / "@master-key", master);
    // Proves that the damage caused the error and that it does not stick. The store notices a
    // removed or replaced master key while open, so it cannot be relying on a copy from the
    // earlier put.
    ASSERT_TRUE(store_->get("recording-key"));
  }
}

TEST_F(SecureStoreTest, AnEntryFromAnotherUsersStoreDoesNotOpen) {
  auto other = open_secure_store(root_ / "other");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->put("refresh-token", as_bytes("theirs")));
  // The key and file name are the same in both stores, so the entry is found and differs only in
  // the master key it was sealed under.
  fs::copy_file(root_ / "other" / "refresh-token.bin", folder() / "refresh-token.bin");
  // Without this put the read could fail because the master key is missing instead of because it
  // is the wrong one.
  ASSERT_TRUE(store_->put("unrelated", as_bytes("ours")));  // this store has its own master key
  auto r = store_->get("refresh-token");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("cannot unseal refresh-token: ")) << r.error().text();
}

TEST_F(SecureStoreTest, OpenReportsTheSystemsText) {
  // A regular file stands where a folder is needed, so creating "secure" beneath it fails with the
  // system's own error, which is passed on without a prefix.
  write(root_ / "plain-file", bytes("x"));
  auto r = open_secure_store(root_ / "plain-file" / "secure");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Not a directory");
}

TEST_F(SecureStoreTest, TwoWritersOfOneKeyNeverLeaveItUnreadable) {
  constexpr int kWrites = 1000;
  auto value = [](int writer, int i) { return bytes("writer" + std::to_string(writer) + ":" + std::to_string(i)); };
  // Written before the reader starts, so an absent entry is as much a failure as an unreadable
  // one.
  ASSERT_TRUE(store_->put("permanent-password-record", as_bytes("initial")));
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, failed_writes{0};
  std::thread reader([&] {
    while (!done) {
      auto r = store_->get("permanent-password-record");
      if (!r || !*r) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        if (!store_->put("permanent-password-record", value(w, i))) ++failed_writes;
      }
    });
  }
  // The writers are joined before done is set, which keeps the reader running until the last write
  // has finished.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(bad_reads, 0);
  const Bytes last = store_->get("permanent-password-record").value().value();
  // Each writer's puts happen in order, so whichever came last overall must be some writer's final
  // value, number 999. Which writer wins is left open.
  EXPECT_TRUE(last == value(0, kWrites - 1) || last == value(1, kWrites - 1));
  EXPECT_EQ(files(), (std::set<std::string>{"@master-key", "permanent-password-record.bin"}));
}

// A writer killed mid-write leaves its temporary file; the next open removes those of the store's
// own naming whose writer is gone, and nothing else.
TEST_F(SecureStoreTest, OpeningRemovesTemporaryFilesThatKilledWritersLeft) {
  ASSERT_TRUE(store_->put("device-seed:u1", as_bytes("seed")));
  // The accepted form is an entry name or the master key's name, a dot, 16 lowercase hex digits
  // and ".tmp".
  const std::vector<std::string> stale = {"device-seed_u1.0123456789abcdef.tmp", "@master-key.fedcba9876543210.tmp",
                                          "keep.bin.00000000000000ff.tmp"};
  // Each name breaks one part of that form: no digits, too few, uppercase digits, a space in the
  // name, an "@" name other than the master key, or text after ".tmp".
  const std::vector<std::string> foreign = {"notes.tmp",
                                            "x.0123.tmp",
                                            "x.0123456789ABCDEF.tmp",
                                            "a b.0123456789abcdef.tmp",
                                            "@other.0123456789abcdef.tmp",
                                            "x.0123456789abcdef.tmp.bak"};
  for (const auto& name : stale) write(folder() / name, bytes("half written"));
  for (const auto& name : foreign) write(folder() / name, bytes("not ours"));
  // This folder and the link below have matching names but are not regular files, so a check of
  // the name alone would wrongly remove them.
  fs::create_directory(folder() / "d.0123456789abcdef.tmp");
  fs::create_symlink(folder() / "@master-key", folder() / "l.0123456789abcdef.tmp");
  // A writer that is still at work holds a lock on its file.
  const std::string live = "refresh-token.00112233445566aa.tmp";
  write(folder() / live, bytes("in progress"));
  const int held = ::open((folder() / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock lock belongs to the open file, not to the process, so the store's own open of this
  // file conflicts with it even within this one process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The lock has to last through this call; once released, the file would count as abandoned.
  auto reopened = open_secure_store(folder());
  ::close(held);
  ASSERT_TRUE(reopened) << reopened.error().text();
  std::set<std::string> want = {"@master-key", "device-seed_u1.bin", live, "d.0123456789abcdef.tmp",
                                "l.0123456789abcdef.tmp"};
  want.insert(foreign.begin(), foreign.end());
  EXPECT_EQ(files(), want);
  // The old entry still opens, so cleaning left the real master key in place.
  EXPECT_EQ((*reopened)->get("device-seed:u1").value(), std::optional<Bytes>(bytes("seed")));
}

// Stores opened while others write never take a live writer's file for a dead one's.
TEST_F(SecureStoreTest, OpeningWhileWritingLosesNoWrite) {
  std::atomic<bool> done{false};
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        // Each writer has a key of its own, so the two do not compete for an entry and a failed
        // put points to the cleanup done by the opener.
        if (!store_->put("k" + std::to_string(w), as_bytes("v" + std::to_string(i)))) ++failed_writes;
      }
    });
  }
  std::thread opener([&] {
    while (!done) EXPECT_TRUE(open_secure_store(folder()));
  });
  for (auto& t : writers) t.join();
  done = true;
  opener.join();
  EXPECT_EQ(failed_writes, 0);
  // Shows both directions: no entry was lost and no temporary file stayed behind.
  EXPECT_EQ(files(), (std::set<std::string>{"@master-key", "k0.bin", "k1.bin"}));
}

TEST_F(SecureStoreTest, FirstWritersAgreeOnOneMasterKey) {
  // Fresh store, many threads racing to create the master key: every entry must open afterwards.
  auto fresh = open_secure_store(root_ / "fresh");
  ASSERT_TRUE(fresh);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; fresh can be a
    // reference since it outlives the joins.
    threads.emplace_back([&, t] { EXPECT_TRUE((*fresh)->put("k" + std::to_string(t), as_bytes("v"))); });
  }
  for (auto& t : threads) t.join();
  // Reading waits until every put is done. Had two threads each sealed under a key of their own,
  // the entries of the one whose key was not kept would fail to open here.
  for (int t = 0; t < 8; ++t) EXPECT_TRUE((*fresh)->get("k" + std::to_string(t))) << t;
}

}  // namespace
}  // namespace tw::crypto
