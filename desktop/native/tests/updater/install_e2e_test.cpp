// Installations end to end: a stand-in program installed with the application's layout downloads
// a release made by scripts/make-release from a local HTTPS server, hands it to the installer
// script, exits, and is started again in the new release, which reads the result. Every path on
// the way holds blanks, quotes and shell metacharacters.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <list>
#include <set>
#include <sstream>
#include <thread>

#include "temp_folder.hpp"
#include "tw/common/encoding.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/http/testing/https_server.hpp"
#include "tw/updater/updater.hpp"

extern char** environ;

namespace tw::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLabel = "tarnwick-test-label";
// A folder name no shell could take unquoted.
const std::string kNasty = "it's \"a\" $(touch pwned) `touch pwned` ;&|<>*?[x] ~ \\ dir\nline two";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pid_t start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string>& args) { return wait_for(start(args)); }

/// Waits until `done` holds, looking every 20 ms, for at most `limit`.
bool await(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string pem_of(const crypto::SigningKey& key) {
  // PKCS #8 for Ed25519: a fixed prefix, then the 32-byte seed.
  common::Bytes der = *common::hex_decode("302e020100300506032b657004220420");
  der.insert(der.end(), key.seed().begin(), key.seed().end());
  return "-----BEGIN PRIVATE KEY-----\n" + common::base64_encode(der) + "\n-----END PRIVATE KEY-----\n";
}

/// One release of the stand-in, 1.0.1, packed and signed by scripts/make-release once for all
/// tests and served over HTTPS; each test installs 1.0.0 afresh.
class InstallTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    const fs::path root = shared->folder.path();
    std::ofstream(root / "key.pem") << pem_of(shared->key);
    std::ofstream(root / "roots.pem") << shared->server.ca_pem();
    const std::string url = shared->server.url("/releases/standin.tar.gz");
    ASSERT_EQ(run({TW_MAKE_RELEASE, "package", "--build", TW_BUILD_DIR, "--component", "updater-standin", "--version",
                   "1.0.1", "--key", (root / "key.pem").string(), "--url", url, "--out", (root / "out").string(),
                   "--label", std::string(kLabel)}),
              0);
    for (const auto& entry : fs::directory_iterator(root / "out")) {
      if (entry.path().extension() == ".gz") shared->package = read_file(entry.path());
    }
    shared->offer_file = root / "out" / "offer.json";
  }
  static void TearDownTestSuite() { delete shared; }

  void SetUp() override {
    ASSERT_FALSE(shared->package.empty());
    // Installed as a person would, then moved under a name no shell could take unquoted (the
    // layout's links are relative).
    ASSERT_EQ(run({TW_CMAKE_COMMAND, "--install", TW_BUILD_DIR, "--component", "updater-standin", "--prefix",
                   (temp.path() / "stage").string()}),
              0);
    fs::create_directories(root);
    fs::rename(temp.path() / "stage", root / "prefix");
    ASSERT_EQ(read_file(app_dir / "current" / "VERSION"), "1.0.0\n");

    env.emplace_back("XDG_CACHE_HOME", (root / "cache").c_str());
    env.emplace_back("TW_STANDIN_REPORT", report.c_str());
    env.emplace_back("TW_STANDIN_OFFER", shared->offer_file.c_str());
    env.emplace_back("TW_STANDIN_KEY", common::base64url_encode(shared->key.public_key()).c_str());
    env.emplace_back("TW_STANDIN_LABEL", std::string(kLabel).c_str());
    env.emplace_back("TW_STANDIN_ROOTS", (shared->folder.path() / "roots.pem").c_str());
  }

  std::vector<std::string> report_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(report));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool reported(const std::string& line) const {
    const auto lines = report_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  /// The installer as the updater starts it, with a digest of our choice.
  std::vector<std::string> installer(const std::string& sha256) const {
    return {"/bin/sh",
            (app_dir / "current" / "libexec" / "apply-update").string(),
            InstallLock::path_in(staging).string(),
            (staging / package_name("1.0.1")).string(),
            sha256,
            app_dir.string(),
            "1.0.1",
            (staging / "last-result.txt").string(),
            (staging / "update.log").string(),
            "bin/tw-updater-standin"};
  }
  void stage_package() const {
    fs::create_directories(staging);
    std::ofstream(staging / package_name("1.0.1"), std::ios::binary) << shared->package;
  }
  std::string package_sha256() const {
    auto offer = read_file(shared->offer_file);
    const auto at = offer.find("\"sha256\":\"") + 10;
    return offer.substr(at, 64);
  }

  struct Shared {
    testing::TempFolder folder{"tw-release"};
    crypto::SigningKey key = *crypto::SigningKey::generate();
    std::string package;
    http::testing::HttpsServer server{[](const std::string& target) {
      if (target != "/releases/standin.tar.gz") return http::testing::Reply{404};
      return http::testing::ok(shared->package);
    }};
    fs::path offer_file;
  };
  static inline Shared* shared = nullptr;

  testing::TempFolder temp{"tw-install"};
  const fs::path root = temp.path() / kNasty;
  const fs::path app_dir = root / "prefix" / "share" / "tw-updater-standin";
  const fs::path launcher = root / "prefix" / "bin" / "tw-updater-standin";
  const fs::path staging = root / "cache" / "Tarnwick" / "updates";
  const fs::path report = temp.path() / "report";
  std::list<testing::ScopedEnv> env;
};

TEST_F(InstallTest, AnOfferIsDownloadedInstalledAndTheNewReleaseReadsTheResult) {
  const pid_t program = start({launcher.string()});
  ASSERT_GT(program, 0);
  EXPECT_EQ(wait_for(program), 0) << read_file(report);  // the program ends on its own after the hand-over
  ASSERT_TRUE(await([&] { return reported("started 1.0.1 after 1.0.1 0"); })) << read_file(report);
  EXPECT_EQ(report_lines(), (std::vector<std::string>{"handed over 1.0.0", "started 1.0.1 after 1.0.1 0"}));

  // The switch: "current" names a fresh release folder, the old one is gone, the launcher works.
  const fs::path current = fs::read_symlink(app_dir / "current");
  EXPECT_TRUE(current.string().starts_with("1.0.1.")) << current;
  EXPECT_EQ(read_file(app_dir / "current" / "VERSION"), "1.0.1\n");
  EXPECT_FALSE(fs::exists(app_dir / "1.0.0"));
  EXPECT_TRUE(fs::is_regular_file(fs::canonical(launcher)));
  EXPECT_EQ(fs::canonical(launcher).parent_path().parent_path(), fs::canonical(app_dir / current));

  // The staging folder keeps the archive and the log; the result was read once.
  EXPECT_EQ(read_file(staging / package_name("1.0.1")), shared->package);
  EXPECT_NE(read_file(staging / "update.log").find("result 0"), std::string::npos) << read_file(staging / "update.log");
  EXPECT_FALSE(fs::exists(staging / "last-result.txt"));
  EXPECT_TRUE(InstallLock::take(staging).has_value());

  // No value was ever run as shell text.
  EXPECT_FALSE(fs::exists("/pwned"));
  EXPECT_FALSE(fs::exists(temp.path() / "pwned"));
}

TEST_F(InstallTest, TheInstallerWaitsForTheLockTheProgramHolds) {
  stage_package();
  auto lock = InstallLock::take(staging);
  ASSERT_TRUE(lock.has_value());
  const pid_t script = start(installer(package_sha256()));

  // The kernel lists the installer as waiting on the lock file.
  struct stat st {};
  ASSERT_EQ(::stat(InstallLock::path_in(staging).c_str(), &st), 0);
  const std::string inode = std::to_string(st.st_ino);
  auto waiting = [&] {
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos && line.find(":" + inode + " ") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(await(waiting)) << read_file("/proc/locks");
  EXPECT_FALSE(fs::exists(staging / "last-result.txt"));
  EXPECT_EQ(read_file(app_dir / "current" / "VERSION"), "1.0.0\n");

  { InstallLock released = std::move(*lock); }
  EXPECT_EQ(wait_for(script), 0);
  ASSERT_TRUE(await([&] { return reported("started 1.0.1 after 1.0.1 0"); })) << read_file(report);
}

TEST_F(InstallTest, AnArchiveThatIsNotTheSignedOneIsNotInstalledAndTheOldReleaseStartsAgain) {
  stage_package();
  std::string wrong = package_sha256();
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(run(installer(wrong)), 0);
  ASSERT_TRUE(await([&] { return reported("started 1.0.0 after 1.0.1 2"); })) << read_file(report);
  EXPECT_EQ(fs::read_symlink(app_dir / "current"), "1.0.0");
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir), fs::directory_iterator()), 2) << "1.0.0 and current only";
}

// An installer ended while it unpacked or switched leaves its unpacking folder and its link; the
// next one removes them, and nothing in the folder that is no release.
TEST_F(InstallTest, TheNextInstallerRemovesWhatAnEndedOneLeftBehind) {
  stage_package();
  fs::create_directories(app_dir / "1.0.1.Ab3dEf" / "bin");
  std::ofstream(app_dir / "1.0.1.Ab3dEf" / "bin" / "half") << "x";
  fs::create_directory_symlink("1.0.1.Ab3dEf", app_dir / ".current.4242");
  fs::create_directories(app_dir / "notes.Ab3dEf");
  std::ofstream(app_dir / "1.0.2") << "a file, not a folder";
  EXPECT_EQ(run(installer(package_sha256())), 0);
  ASSERT_TRUE(await([&] { return reported("started 1.0.1 after 1.0.1 0"); })) << read_file(report);
  const std::string current = fs::read_symlink(app_dir / "current").string();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(app_dir)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"current", current, "notes.Ab3dEf", "1.0.2"}));
  EXPECT_NE(current, "1.0.1.Ab3dEf");
}

TEST(ProgramInstall, TheApplicationInstallsInTheLayoutItsUpdaterSwitches) {
  testing::TempFolder prefix{"tw-app-install"};
  ASSERT_EQ(
      run({TW_CMAKE_COMMAND, "--install", TW_BUILD_DIR, "--component", "tarnwick", "--prefix", prefix.path().string()}),
      0);
  const fs::path app_dir = prefix.path() / "share" / "tarnwick";
  const fs::path release = fs::read_symlink(app_dir / "current");
  EXPECT_TRUE(parse_version(release.string())) << release;
  EXPECT_EQ(read_file(app_dir / release / "VERSION"), release.string() + "\n");
  EXPECT_EQ(fs::canonical(prefix.path() / "bin" / "tarnwick"), fs::canonical(app_dir / release / "bin" / "tarnwick"));
  EXPECT_EQ(::access((app_dir / "current" / "libexec" / "apply-update").c_str(), X_OK), 0);
}

}  // namespace
}  // namespace tw::updater
