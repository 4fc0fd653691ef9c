// The secure store on Linux: files in a 0700 folder, each sealed under a per-user master key.
#include "tw/crypto/secure_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "sodium_ready.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/fd.hpp"
#include "tw/common/labels.hpp"
#include "tw/common/os_error.hpp"
#include "tw/crypto/random.hpp"

namespace tw::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

// "@" is outside the key alphabet, so no entry or temporary file can take this name.
constexpr const char* kMasterKeyName = "@master-key";
// A key's "_" in its file name: ":" takes "_" there (the names stores have always used), so
// "_" needs a character of its own, outside the key alphabet.
constexpr char kUnderscoreInName = '+';
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

using common::Fd;
using common::os_error;

// Whole-file read; nullopt when the file (or its folder) does not exist.
Result<std::optional<Bytes>> read_file(const std::filesystem::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Bytes>();
    return std::unexpected(os_error(errno));
  }
  Bytes data;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return std::optional<Bytes>(std::move(data));
}

Result<void> fsync_dir(const std::filesystem::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || ::fsync(d.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Temporary files are "<base>.<16 hex digits>.tmp", where base is an entry's file name without
// ".bin" or the master key's name. Each is locked by its writer for as long as it exists under
// that name, so a store that opens meanwhile can tell a live writer's file from one that a killed
// writer left behind (the lock goes with the process).
constexpr std::size_t kTagDigits = 16;

bool is_tmp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  if (name.size() < kTagDigits + 2 || name[name.size() - kTagDigits - 1] != '.') return false;
  for (char c : name.substr(name.size() - kTagDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view base = name.substr(0, name.size() - kTagDigits - 1);
  if (base == kMasterKeyName) return true;
  if (base.size() > 96) return false;
  for (char c : base) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == kUnderscoreInName;
    if (!ok) return false;
  }
  return true;
}

// A temporary name beside `base` that concurrent writers never share.
Result<std::filesystem::path> unique_tmp(const std::filesystem::path& folder, std::string_view base) {
  std::array<std::uint8_t, kTagDigits / 2> tag;
  if (auto r = os_random(tag); !r) return std::unexpected(r.error());
  return folder / (std::string(base) + "." + common::hex_encode(tag) + ".tmp");
}

// A new temporary file, created exclusively (0600), written, synced and still locked. The caller
// moves it into place and then drops it; dropping it removes whatever is still at its name.
struct TmpFile {
  Fd file;
  std::filesystem::path path;
  bool placed = false;
  ~TmpFile() {
    if (file && !placed) ::unlink(path.c_str());
  }
};

Result<std::unique_ptr<TmpFile>> write_tmp_file(const std::filesystem::path& folder, std::string_view base,
                                                std::span<const std::uint8_t> data) {
  auto tmp = std::make_unique<TmpFile>();
  // A store opening between our create and our lock may take the file for a dead writer's and
  // remove it: then its name is gone (no links left) and we take another.
  for (int attempt = 0;; ++attempt) {
    auto path = unique_tmp(folder, base);
    if (!path) return std::unexpected(path.error());
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error(errno));
    tmp->file.reset(fd);
    tmp->path = std::move(*path);
    struct stat st {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
    if (st.st_nlink > 0) break;
    tmp->file.reset();
    if (attempt == 2) return fail("a temporary file was removed while it was written");
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(tmp->file.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(tmp->file.get()) != 0) return std::unexpected(os_error(errno));
  return tmp;
}

// Removes the temporary files that writers killed before they finished left in `folder`. A file
// whose writer still runs is locked and stays.
void remove_stale_tmp_files(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_tmp_name(name)) continue;
    Fd f(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) continue;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
    // Locked by us, so no writer holds it: a finished writer already moved it away (then the name
    // is gone and this does nothing); otherwise it is left over.
    ::unlink(entry.path().c_str());
  }
}

class FileSecureStore final : public SecureStore {
public:
  explicit FileSecureStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::optional<Bytes>> get(std::string_view key) override {
    if (!valid_store_key(key)) return fail("invalid secure-store key");
    auto sealed = read_file(folder_ / store_file_name(key));
    if (!sealed) return std::unexpected(sealed.error());
    if (!*sealed) return std::optional<Bytes>();
    auto plain = unseal(**sealed);
    if (!plain) return fail("cannot unseal " + std::string(key) + ": " + plain.error().text());
    return std::optional<Bytes>(std::move(*plain));
  }

  Result<void> put(std::string_view key, std::span<const std::uint8_t> value) override {
    if (!valid_store_key(key)) return fail("invalid secure-store key");
    auto sealed = seal(value);
    if (!sealed) return std::unexpected(sealed.error());
    const std::string name = store_file_name(key);
    auto tmp = write_tmp_file(folder_, name.substr(0, name.size() - 4), *sealed);
    if (!tmp) return std::unexpected(tmp.error());
    // The temporary file's name must be durable before it can replace the entry.
    if (auto r = fsync_dir(folder_); !r) return r;
    if (::rename((*tmp)->path.c_str(), (folder_ / name).c_str()) != 0) return std::unexpected(os_error(errno));
    (*tmp)->placed = true;
    return fsync_dir(folder_);
  }

  Result<void> remove(std::string_view key) override {
    if (!valid_store_key(key)) return fail("invalid secure-store key");
    if (::unlink((folder_ / store_file_name(key)).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(os_error(errno));
    }
    return {};
  }

private:
  // Loads the master key; creates it when `create` and none exists yet. Never cached.
  Result<Key> master_key(bool create) {
    const auto path = folder_ / kMasterKeyName;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto data = read_file(path);
      if (!data) return std::unexpected(data.error());
      if (*data) {
        Key key;
        const bool ok = (*data)->size() == key.size();
        if (ok) std::copy((*data)->begin(), (*data)->end(), key.begin());
        sodium_memzero((*data)->data(), (*data)->size());
        if (!ok) return fail("the master key is damaged");
        return key;
      }
      if (!create) return fail("the master key is missing");
      // Written aside and linked into place, so two first writers agree on one key.
      Key fresh;
      if (auto r = os_random(fresh); !r) return std::unexpected(r.error());
      auto tmp = write_tmp_file(folder_, kMasterKeyName, fresh);
      sodium_memzero(fresh.data(), fresh.size());
      if (!tmp) return std::unexpected(tmp.error());
      const int linked = ::link((*tmp)->path.c_str(), path.c_str());
      const int err = errno;
      tmp->reset();  // unlinks the temporary name, then unlocks
      if (linked != 0 && err != EEXIST) return std::unexpected(os_error(err));
      if (auto r = fsync_dir(folder_); !r) return std::unexpected(r.error());
    }
    return fail("the master key is missing");
  }

  Result<Bytes> seal(std::span<const std::uint8_t> plain) {
    if (!sodium_ready()) return fail("seal: libsodium could not start");
    auto key = master_key(true);
    if (!key) return fail(key.error().context("seal"));
    Bytes out(kNonce + plain.size() + kTag);
    if (auto r = os_random(std::span(out).first(kNonce)); !r) return fail(r.error().context("seal"));
    const auto ad = common::as_bytes(labels::kStoreEntropy);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonce, &len, plain.data(), plain.size(), ad.data(),
                                               ad.size(), nullptr, out.data(), key->data());
    sodium_memzero(key->data(), key->size());
    return out;
  }

  Result<Bytes> unseal(std::span<const std::uint8_t> sealed) {
    if (!sodium_ready()) return fail("unseal: libsodium could not start");
    if (sealed.size() < kNonce + kTag) return fail("unseal: the entry is damaged");
    auto key = master_key(false);
    if (!key) return fail(key.error().context("unseal"));
    Bytes out(sealed.size() - kNonce - kTag);
    const auto ad = common::as_bytes(labels::kStoreEntropy);
    unsigned long long len = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data() + kNonce,
                                                              sealed.size() - kNonce, ad.data(), ad.size(),
                                                              sealed.data(), key->data());
    sodium_memzero(key->data(), key->size());
    if (rc != 0) return fail("unseal: the entry is damaged or was sealed under another master key");
    return out;
  }

  std::filesystem::path folder_;
};

}  // namespace

bool valid_store_key(std::string_view key) {
  if (key.empty() || key.size() > 96 || key.find("..") != std::string_view::npos) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string store_file_name(std::string_view key) {
  std::string name(key);
  for (char& c : name) {
    if (c == '_') c = kUnderscoreInName;
    else if (c == ':') c = '_';
  }
  return name + ".bin";
}

Result<std::shared_ptr<SecureStore>> open_secure_store(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  // The folder's permissions are the protection the master key has.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  remove_stale_tmp_files(folder);
  return std::make_shared<FileSecureStore>(folder);
}

}  // namespace tw::crypto
