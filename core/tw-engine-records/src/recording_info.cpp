/*
 * Converts recording records to JSON and back, and keeps them on disk as a small JSON sidecar
 * beside a container file in one folder. Paths made from an id go through the id rule first, so
 * text such as "../x" cannot step out of the folder. The folder is the only state: writing puts a
 * sidecar in place, deleting takes both files away, and listing reads the sidecars again on each
 * call. The listing skips what it cannot use instead of failing, while writing and deleting report
 * their errors to the caller.
 */
#include "tw/engine/recording_info.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>

#include "tw/common/fd.hpp"
#include "tw/common/os_error.hpp"

namespace tw::engine {

namespace fs = std::filesystem;

std::string serialize_recording_info(const RecordingInfo& info) { return json::to_text(info); }

std::string serialize_recording_entry(const RecordingInfo& info) { return serialize_recording_info(info); }

std::string serialize_recording_list(const std::vector<RecordingInfo>& infos) { return json::to_text(infos); }

Result<RecordingInfo> deserialize_recording_info(std::string_view bytes) {
  return json::from_text<RecordingInfo>(bytes);
}

// Neither "." nor "/" is allowed, so an accepted id is one plain file name part. A length of 64
// passes and 65 fails; the explicit ranges do not depend on the locale and reject non-ASCII bytes.
bool is_valid_recording_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

namespace {

Result<fs::path> recording_path(const fs::path& folder, std::string_view id, std::string_view extension) {
  if (!is_valid_recording_id(id)) return fail("unknown recording");
  std::string name(id);
  name.append(extension);
  return folder / name;
}

/// The extension rule of the listing: the text after the last ".", unless that "." starts the name.
std::string_view extension_of(std::string_view name) {
  // "a.json" gives "json", while ".json" has its dot at 0 and gives empty text, as does a name
  // without a dot.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

/// The content of a regular file; nothing for anything else (a folder or a pipe named like a
/// sidecar must neither throw nor block the listing).
std::optional<std::string> read_regular_file(const fs::path& path) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once. The type is then checked
  // on the open descriptor, so the file checked is the file read.
  const common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::optional<std::string> content;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Set before the first read, so an empty regular file gives empty text and not nothing.
    content.emplace();
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        content->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        // A failed read drops what was gathered, so no caller parses half a file; EINTR falls
        // through and reads again.
        content.reset();
        break;
      }
    }
  }
  return content;
}

}  // namespace

Result<fs::path> recording_sidecar_path(const fs::path& folder, std::string_view id) {
  return recording_path(folder, id, ".json");
}

Result<fs::path> recording_file_path(const fs::path& folder, std::string_view id) {
  return recording_path(folder, id, ".twrec");
}

Result<void> write_recording_sidecar(const fs::path& folder, const RecordingInfo& info) {
  auto path = recording_sidecar_path(folder, info.id);
  if (!path) return fail(path.error());
  const std::string text = serialize_recording_info(info);
  // Written aside and renamed over the sidecar, so a crash never leaves a torn one; the
  // temporary name is not a sidecar's, so the listing never reads it.
  fs::path tmp = *path;
  // Gives for example "1-ab.json.tmp" in the same folder, which keeps the rename within one
  // directory.
  tmp += ".tmp";
  {
    // The block closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(common::os_error(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      // Saved first, because removing the temporary file can change errno.
      const int err = errno;
      std::error_code ec;
      fs::remove(tmp, ec);
      return std::unexpected(common::os_error(err));
    }
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    const int err = errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected(common::os_error(err));
  }
  return {};
}

Result<void> delete_recording(const fs::path& folder, std::string_view id) {
  auto sidecar = recording_sidecar_path(folder, id);
  if (!sidecar) return fail(sidecar.error());
  // Dereferenced unchecked because the same id has just passed the same rule for the sidecar.
  const fs::path recording = *recording_file_path(folder, id);
  std::error_code ec;
  // Either file is enough, so a leftover sidecar or a lone container can still be deleted.
  const bool any = fs::exists(*sidecar, ec) || fs::exists(recording, ec);
  if (!any) return fail("unknown recording");
  // The container goes first: once it is gone the recording leaves the list, even when its
  // sidecar then stays behind.
  for (const fs::path& path : {recording, *sidecar}) {
    // ENOENT is accepted since one of the two may be absent. Other errors end the loop, so a
    // container that stays also keeps its sidecar.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(common::os_error(errno, "the recording could not be deleted"));
    }
  }
  return {};
}

std::vector<RecordingInfo> list_recording_infos(const fs::path& folder) {
  std::vector<RecordingInfo> infos;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return infos;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (extension_of(path.filename().native()) != "json") continue;
    const auto bytes = read_regular_file(path);
    if (!bytes) continue;
    auto info = deserialize_recording_info(*bytes);
    // The id comes from the content, not from the file name, so it must pass the rule before a
    // path is built from it.
    if (!info || !is_valid_recording_id(info->id)) continue;
    std::error_code exists_ec;
    if (!fs::exists(*recording_file_path(folder, info->id), exists_ec)) continue;
    infos.push_back(std::move(*info));
  }
  // Later starts come first; equal starts keep the order in which the directory gave them.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const RecordingInfo& a, const RecordingInfo& b) { return a.started > b.started; });
  return infos;
}

}  // namespace tw::engine
