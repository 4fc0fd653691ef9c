/*
 * Loads three signing keys from the secure store under the data folder and creates those that are
 * not there yet. An exclusive file lock spans the reads and writes of all three, so two processes
 * starting together on one folder end up with the same keys. Each key is kept as a 32-byte seed,
 * and the first failure is the error returned.
 */
#include "tw/harness/harness_keys.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>

#include "tw/crypto/random.hpp"
#include "tw/crypto/secure_store.hpp"

namespace tw::harness {

namespace {

Result<std::shared_ptr<const crypto::SigningKey>> load_or_make(crypto::SecureStore& store, std::string_view name) {
  auto stored = store.get(name);
  if (!stored) return std::unexpected(stored.error());
  std::array<std::uint8_t, 32> seed{};
  // A stored value of another length is handled like a missing one: a new seed replaces it. The
  // key is built only after put has succeeded, so no caller gets a new key that was not stored.
  if (*stored && (*stored)->size() == seed.size()) {
    std::copy((*stored)->begin(), (*stored)->end(), seed.begin());
  } else {
    if (auto r = crypto::os_random(seed); !r) return std::unexpected(r.error());
    if (auto r = store.put(name, seed); !r) return std::unexpected(r.error());
  }
  return std::make_shared<const crypto::SigningKey>(crypto::SigningKey::from_seed(seed));
}

}  // namespace

Result<HarnessKeys> load_or_create_keys(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("cannot create " + data_dir.string() + ": " + ec.message());
  const int lock = ::open((data_dir / "harness.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return fail("cannot lock " + data_dir.string());
  ::flock(lock, LOCK_EX);
  auto store = crypto::open_secure_store(data_dir / "secure");
  Result<HarnessKeys> out = std::unexpected(Error("secure store"));
  if (!store) {
    out = std::unexpected(store.error());
  } else {
    auto host = load_or_make(**store, "harness-host-seed");
    auto viewer = load_or_make(**store, "harness-viewer-seed");
    auto cp = load_or_make(**store, "harness-control-plane-seed");
    if (!host) {
      out = std::unexpected(host.error());
    } else if (!viewer) {
      out = std::unexpected(viewer.error());
    } else if (!cp) {
      out = std::unexpected(cp.error());
    } else {
      out = HarnessKeys{*host, *viewer, *cp};
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return out;
}

}  // namespace tw::harness
