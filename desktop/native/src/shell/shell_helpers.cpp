/*
 * Hands checked web addresses to a separate program and writes export files under names not yet
 * taken. open_external passes on only what checked_external_url returns, through a runner given by
 * the caller; detached_runner supplies the real one, using a short-lived helper process and a pipe
 * that carries back a start error. save_export checks name and size before it touches the disk,
 * then searches for a free name, creates the file exclusively and writes it in full.
 */
#include "shell/shell_helpers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tw/common/fd.hpp"
#include "tw/common/os_error.hpp"
#include "tw/common/utf8.hpp"

extern char** environ;

namespace tw::shell {
namespace {

bool unicode_space(char32_t c) { return common::is_white_space(c); }

// Covers the C0 range, DEL and the C1 range 128 to 159. The latter are single code points but two
// bytes in UTF-8, so the test needs decoded text.
bool control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) common::append_utf8(out, c);
  return out;
}

// The allowed characters include no slash, so an accepted name stays directly inside the export
// folder. Prefix and suffix cannot overlap, which makes 21 bytes the shortest name that passes.
bool export_name_ok(std::string_view name) {
  if (name.size() < 16 || name.size() > 80) return false;
  if (!name.starts_with("tarnwick-export-") || !name.ends_with(".json")) return false;
  for (unsigned char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

ProgramRunner detached_runner() {
  return [](const std::vector<std::string>& argv) -> Result<void> {
    if (argv.empty()) return fail("no program");
    // The pointers borrow argv's strings and must end with a null pointer. The const_cast only
    // meets the signature of posix_spawnp.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The program runs in its own session and is reaped by the system: a helper child starts it
    // and exits at once, so nothing of it stays a child of this process.
    int report[2];
    // Close-on-exec keeps the started program from holding the write end; otherwise the read below
    // would wait until that program ended.
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(common::os_error(errno));
    const pid_t helper = ::fork();
    if (helper < 0) {
      // Saved first, because the close calls may overwrite errno.
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return std::unexpected(common::os_error(err));
    }
    if (helper == 0) {
      ::close(report[0]);
      ::setsid();
      pid_t pid = 0;
      // The error number is the return value, not errno. Only a failure is written to the pipe;
      // success leaves it empty.
      const int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
      if (err != 0) {
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
      }
      ::_exit(0);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n;
    // A successful start shows as end of file (n is 0) when the helper exits. That needs this
    // process's own write end closed beforehand.
    do n = ::read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    // Collects the helper so that it does not remain a zombie; its exit status is not used.
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err) && err != 0) return std::unexpected(common::os_error(err));
    return {};
  };
}

// Works on decoded code points and returns the re-encoded text, so invalid bytes come back as
// U+FFFD and the 2000-byte limit counts the text after trimming and replacement. The scheme must
// be in lower case.
std::optional<std::string> checked_external_url(std::string_view url) {
  const std::u32string all = common::decode_utf8_lossy(url);
  std::size_t b = 0, e = all.size();
  while (b < e && unicode_space(all[b])) ++b;
  while (e > b && unicode_space(all[e - 1])) --e;
  const std::u32string trimmed = all.substr(b, e - b);
  const std::string text = to_utf8(trimmed);
  constexpr std::string_view kScheme = "https://";
  if (!std::string_view(text).starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(kScheme.size());
  // Ends at the first slash, question mark or hash, or takes everything when there is none. For
  // "host/a@b" it is "host", so an @ in the path is allowed while one before the host is refused.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.find(' ') != std::string_view::npos)
    return std::nullopt;
  if (text.size() > 2000) return std::nullopt;
  for (char32_t c : trimmed)
    if (unicode_space(c) || control(c)) return std::nullopt;
  return text;
}

Result<void> open_external(std::string_view url, const ProgramRunner& run) {
  auto checked = checked_external_url(url);
  if (!checked) return fail(std::string(kCannotOpen));
  // The checked text starts with its scheme, so xdg-open cannot take it for an option.
  return run({"xdg-open", *checked});
}

Result<std::filesystem::path> save_export(const std::filesystem::path& folder, std::string_view name,
                                          std::string_view content) {
  if (!export_name_ok(name) || content.size() > 20 * 1024 * 1024) return fail(std::string(kCannotSave));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  // Drops ".json" so that the number goes before it: if "tarnwick-export-a.json" is taken,
  // "tarnwick-export-a-1.json" is tried next, then "-2".
  const std::string stem(name.substr(0, name.size() - 5));
  auto path = folder / std::string(name);
  // Only a name known to exist is passed over: a look-up that fails (a folder that cannot be
  // searched, a path too long) ends the search with its error.
  for (std::uint64_t n = 1;; ++n) {
    // Links are not followed, so a dangling link also counts as a taken name.
    const auto type = std::filesystem::symlink_status(path, ec).type();
    if (type == std::filesystem::file_type::not_found) break;
    if (type == std::filesystem::file_type::none) return fail(ec.message());
    path = folder / (stem + "-" + std::to_string(n) + ".json");
  }
  // O_EXCL: a file that appeared since the look-up is never overwritten.
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(common::os_error(errno));
  std::size_t done = 0;
  // A write may accept only part of the data; done marks where the next one resumes. Empty content
  // skips the loop and leaves an empty file.
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(common::os_error(errno));
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a delayed write error, so the path is answered only after it succeeds.
  if (fd.close() != 0) return std::unexpected(common::os_error(errno));
  return path;
}

}  // namespace tw::shell
