// Opening web addresses and saving exports.

#include "shell/shell_helpers.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed with everything in it when the object goes. Process
// id and counter together keep names apart between processes and between objects in one process.
class TempDir {
public:
  TempDir()
      : path_(fs::temp_directory_path() / ("tw-helpers-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

private:
  static inline int n_ = 0;
  fs::path path_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream is closed on return, so a script written here is
// complete and no longer open for writing when it is started.
void write(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

TEST(OpenExternal, OnlyPlainHttpsAddressesReachTheBrowser) {
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // none: refused
  };
  // The prefix has 18 bytes, so the tail has 1982 and the whole address exactly 2000, the longest
  // that is accepted.
  const std::string long_tail(2000 - std::string("https://a.example/").size(), 'x');
  // Whitespace around the address is trimmed, including U+00A0 and U+3000, and the browser gets
  // the trimmed form. Whitespace or control characters inside it refuse the address. The scheme
  // must be https in lower case, with a host and no user part.
  const Case cases[] = {
      {"https://example.com/path?q=1#f", "https://example.com/path?q=1#f"},
      {"  https://example.com/a \n", "https://example.com/a"},
      {"\u00a0https://example.com/\u3000", "https://example.com/"},
      {"https://a.example/" + long_tail, "https://a.example/" + long_tail},
      {"https://a.example/" + long_tail + "x", std::nullopt},  // 2001 bytes
      {"HTTPS://example.com/", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {"https://example.com/\ta", std::nullopt},
      {"https://example.com/\u0085a", std::nullopt},
      {"https://example.com/\x7f", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> runs;
    // Records the arguments instead of starting anything, so a refused address can be shown never
    // to have reached the runner.
    auto runner = [&](const std::vector<std::string>& argv) -> Result<void> {
      runs.push_back(argv);
      return {};
    };
    auto r = open_external(c.url, runner);
    if (c.opened) {
      EXPECT_TRUE(r) << c.url;
      ASSERT_EQ(runs.size(), 1u) << c.url;
      EXPECT_EQ(runs[0], (std::vector<std::string>{"xdg-open", *c.opened}));
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().text(), "That address cannot be opened.");
      EXPECT_TRUE(runs.empty()) << c.url;
    }
  }
}

// The real runner: the address reaches the program as one argument, never through a shell.
TEST(OpenExternal, StartsTheProgramWithTheAddressAsOneArgument) {
  TempDir dir;
  const fs::path log = dir.path() / "args";
  const fs::path program = dir.path() / "xdg-open";
  // The script writes one line per argument to a .tmp file and renames it when done. The log
  // therefore appears complete, and waiting for it to exist is enough.
  write(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + ".tmp'; done\nmv '" +
                     log.string() + ".tmp' '" + log.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  // If a shell ever read this address, it would split it at the semicolon and create a file called
  // "pwned".
  const std::string url = "https://example.com/$(touch${IFS}pwned);x`id`";
  auto r = open_external(url, detached_runner());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r) << r.error().text();
  // The runner does not wait for the program it starts, so the log may come some time after the
  // call has returned; ten seconds bound the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one line equal to the address shows that there was one argument and that nothing in it
  // was expanded.
  EXPECT_EQ(read(log), url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));

  // A program that cannot be started is reported to the caller, although the runner otherwise lets
  // go of what it starts.
  auto missing = detached_runner()({"/nonexistent/xdg-open", "https://example.com/"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

TEST(SaveExport, FreeNamesAndRefusals) {
  TempDir dir;
  const fs::path folder = dir.path() / "Documents" / "Tarnwick";
  const std::string name = "tarnwick-export-2026-12-17.json";
  // The same name is saved three times. A taken name gets -1, then -2, before the extension, and
  // no earlier file is overwritten.
  for (const char* expect :
       {"tarnwick-export-2026-12-17.json", "tarnwick-export-2026-12-17-1.json", "tarnwick-export-2026-12-17-2.json"}) {
    auto p = save_export(folder, name, "{\"a\":1}");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, folder / expect);
    EXPECT_EQ(read(*p), "{\"a\":1}");
  }
  // One byte over 20 MiB, 20971521 in all, and so just too large. The last check drops one byte
  // and the same content is accepted.
  const std::string big(20 * 1024 * 1024 + 1, 'x');
  // Each row breaks one rule: the prefix, the extension, the permitted characters, the length of
  // the name or the size of the content. The name with "../" would otherwise lead out of the
  // export folder.
  for (const auto& [bad, content] : std::vector<std::pair<std::string, std::string_view>>{
           {"tarnwick-export", "{}"},  // 15 bytes
           {"tarnwick-export-.jso", "{}"},
           {"tarnwick-export-a b.json", "{}"},
           {"tarnwick-export-\xc3\xa9.json", "{}"},
           {"tarnwick-export-../x.json", "{}"},
           {"tarnwick-export-" + std::string(60, 'a') + ".json", "{}"},  // 81 bytes
           {"other-export-1.json", "{}"},
           {"tarnwick-export-big.json", big},
       }) {
    auto r = save_export(folder, bad, content);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "That file cannot be saved.") << bad;
  }
  EXPECT_TRUE(save_export(folder, "tarnwick-export-" + std::string(59, 'a') + ".json", "{}"));  // 80 bytes
  // Nothing is needed between the prefix and the extension.
  EXPECT_TRUE(save_export(folder, "tarnwick-export-.json", "{}"));
  EXPECT_TRUE(save_export(folder, "tarnwick-export-max.json", std::string_view(big).substr(1)));
}

// `save_export` in a child process, optionally as an unprivileged user: answers "ok: <path>" or
// "error: <text>", or nothing when the call has not returned within a minute (the child is then
// ended).
std::optional<std::string> save_export_in_child(const fs::path& folder, bool unprivileged) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The groups go first and the user last, because after setuid the process may no longer change
    // its groups. These calls need root; when one fails, the child exits without writing and the
    // parent returns an empty string, which matches no expected answer.
    if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto r = save_export(folder, "tarnwick-export-a.json", "{}");
    const std::string text = r ? "ok: " + r->string() : "error: " + r.error().text();
    const ssize_t n = ::write(out[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  pollfd p{out[0], POLLIN, 0};
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // Waits in steps of 100 ms, so the one-minute limit is noticed even when the child never
    // writes.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // The end of the data shows only when no write end is open any more, which is why the parent
    // closed its own copy before reading.
    if (n <= 0) ended = true;
    else text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Without this, the waitpid that follows would block for as long as the child hangs.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Text that arrived before the limit is dropped, so a call that hangs cannot pass for an answer.
  if (!ended) return std::nullopt;
  return text;
}

// A name whose look-up fails is no free name: the save stops with the file system's error
// instead of trying further names for ever.
TEST(SaveExport, AFolderThatCannotBeSearchedStopsTheSave) {
  // The folder is opened to everyone below, so that the unprivileged child gets through it and is
  // stopped at `closed`, the folder under test.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Readable but not searchable, for anyone but its owner (root can search any folder).
  const fs::path closed = dir.path() / "closed";
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0644);
  // An existing folder whose entries' paths are longer than the system takes.
  fs::path deep = dir.path();
  while (deep.string().size() < 4080) deep /= std::string(std::min<std::size_t>(200, 4080 - deep.string().size()), 'd');
  // Parts of at most 200 characters bring the path to 4080 or 4081, which can still be created.
  // The separator and the 22 characters of the file name make it at least 4103, over the 4096 that
  // Linux takes.
  fs::create_directories(deep);
  const struct {
    fs::path folder;
    bool unprivileged;
    const char* answer;
  } cases[] = {
      {closed, true, "error: Permission denied"},
      {deep, false, "error: File name too long"},
  };
  for (const auto& c : cases) {
    // A save that tried names for ever would come back as nullopt after a minute and fail here,
    // instead of hanging the whole test run.
    EXPECT_EQ(save_export_in_child(c.folder, c.unprivileged), std::optional<std::string>(c.answer)) << c.folder;
  }
}

}  // namespace
}  // namespace tw::shell
