#pragma once
/// What a PC offers to browse: its roots and the listing of one folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tw/files/entry.hpp"
#include "tw/files/error.hpp"
#include "tw/files/fs.hpp"

namespace tw::files {

inline constexpr std::size_t kMaxListing = 5000;

/// Stable order of a listing: folders first, then by the full Unicode lower-case form of the
/// names compared as UTF-8 bytes; equal names keep their order.
void sort_listing(std::vector<Entry>& entries);

/// What the viewer keeps of a host's listing: drives, and entries whose name passes the file-name
/// rules or ends with ":".
std::vector<Entry> filter_named_entries(std::vector<Entry> entries);

/// A local file queued for upload: its path text and size.
struct LocalFile {
  std::string path;
  std::uint64_t size = 0;
  friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

/// Stable order of the files of a folder upload: by path bytes, then by size.
void sort_local_files(std::vector<LocalFile>& files);

/// The roots of this PC: "/" as a drive, mounted removable volumes (under /media/$USER,
/// /run/media/$USER and /mnt), then the user's Desktop, Documents and Downloads that exist, where
/// the desktop's user-dirs.dirs places them (else under the home folder). Never fails.
std::vector<Entry> file_roots();

/// The same from given inputs: the home folder, the text of the mount table (/proc/self/mounts
/// form), the folders under which mounted volumes count as removable and the text of the
/// user's user-dirs.dirs.
std::vector<Entry> file_roots(const std::optional<std::string>& home, std::string_view mounts,
                              const std::vector<std::string>& volume_folders, std::string_view user_dirs = {});

/// Lists one folder: at most 5000 entries, partial files hidden, links not followed inside it.
boost::asio::awaitable<FilesResult<Listing>> list_folder(const Fs& fs, std::string path);

}  // namespace tw::files
