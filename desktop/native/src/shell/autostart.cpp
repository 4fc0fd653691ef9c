/*
 * Turns autostart on or off by writing or deleting one desktop file, with no other record of the
 * setting. Enabling picks the program path, renders the entry text around its quoted form and
 * swaps the file in through a temporary one. The path is settled when the object is made, where an
 * installed copy is traded for its launcher, and looked up again on enabling if that failed.
 */
#include "shell/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tw/common/os_error.hpp"

namespace tw::shell {
namespace {

constexpr std::string_view kPrefix = "autostart entry: ";

Error system_error(int err) { return common::os_error(err, kPrefix.substr(0, kPrefix.size() - 2)); }

// The Exec key's quoting: the path in double quotes with `"`, `` ` ``, `$` and `\` escaped by a
// backslash, then the value's own escaping doubles every backslash; "%" is written "%%".
std::string quote_exec_argument(const std::string& arg) {
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  // The second pass also doubles the backslashes the first one added, so the order matters: a$b
  // becomes "a\$b" and then "a\\$b", while 5% ends as "5%%".
  std::string out;
  for (char c : q) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

Result<void> write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(system_error(ec.value()));
  // The temporary file sits beside the entry, so the rename stays within one file system and
  // replaces the old entry in one step.
  auto tmp = path;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(system_error(err));
    }
    // A write may take only part of the text; the loop continues from there.
    done += static_cast<std::size_t>(n);
  }
  // Data is flushed before the rename, so a crash should not leave the entry's name on unwritten
  // content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(system_error(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(system_error(errno));
  return {};
}

}  // namespace

std::string autostart_entry_text(const std::filesystem::path& executable, bool minimized) {
  std::string exec = quote_exec_argument(executable.native());
  // Added after the quoting, so it stays an argument of its own.
  if (minimized) exec += " --minimized";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tarnwick\n"
         "Comment=Tarnwick desktop application\n"
         "Exec=" +
         exec +
         "\n"
         "Icon=tarnwick\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

std::filesystem::path autostart_target(const std::filesystem::path& executable) {
  const auto bin = executable.parent_path();
  const auto release = bin.parent_path();
  const auto program_dir = release.parent_path();
  const auto share = program_dir.parent_path();
  // With /home/u/.local/share/tarnwick/0.9.0/bin/tarnwick the launcher is
  // /home/u/.local/bin/tarnwick. The version folder's name is not checked.
  if (bin.filename() != "bin" || program_dir.filename() != "tarnwick" || share.filename() != "share") return executable;
  const auto launcher = share.parent_path() / "bin" / executable.filename();
  std::error_code ec;
  // Looks at the link itself, so a launcher whose target is gone still counts as present.
  if (std::filesystem::symlink_status(launcher, ec).type() == std::filesystem::file_type::not_found) return executable;
  return launcher;
}

Autostart::Autostart(std::optional<std::filesystem::path> entry, std::filesystem::path executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

Autostart Autostart::for_process(const Env& env) {
  auto exe = running_executable();
  return Autostart(autostart_entry_path(env), exe ? autostart_target(*exe) : std::filesystem::path());
}

bool Autostart::enabled() const {
  if (!entry_) return false;
  std::error_code ec;
  // A dangling link counts as enabled; a status that cannot be read counts as off.
  return std::filesystem::symlink_status(*entry_, ec).type() != std::filesystem::file_type::not_found && !ec;
}

Result<void> Autostart::set(bool enable, bool minimized) const {
  if (!entry_) return fail(std::string(kPrefix) + "no home folder");
  if (enable) {
    auto exe = executable_.empty() ? running_executable() : Result<std::filesystem::path>(executable_);
    if (!exe) return std::unexpected(exe.error());
    return write_file_atomically(*entry_, autostart_entry_text(*exe, minimized));
  }
  if (::unlink(entry_->c_str()) != 0 && errno != ENOENT)
    return fail(std::string(kPrefix) + "error " + std::to_string(errno));
  return {};
}

}  // namespace tw::shell
