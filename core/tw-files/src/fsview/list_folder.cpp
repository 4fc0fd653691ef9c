/*
 * Lists one folder as a coroutine, handing each file-system step to detail::blocking as a lambda
 * and awaiting its result. The path is checked to be a folder, opened, then read in batches that
 * pair a name with its own metadata result. Back in the coroutine, the batches are filtered into a
 * Listing, which is sorted once the reading ends.
 */
#include <memory>

#include "blocking.hpp"
#include "tw/files/fsview.hpp"
#include "tw/files/names.hpp"

namespace tw::files {

namespace {
constexpr std::size_t kBatch = 256;

struct Batch {
  std::vector<std::pair<std::string, FilesResult<Metadata>>> items;
  bool end = false;
};
}  // namespace

boost::asio::awaitable<FilesResult<Listing>> list_folder(const Fs& fs, std::string path) {
  auto stat = [&] { return fs.metadata(path, true); };
  auto md = co_await detail::blocking(std::move(stat));
  if (!md) {
    auto& e = md.error();
    if (e.io_kind() == IoKind::not_found)
      co_return fail(FilesError::failure(ErrorCode::not_found, "that folder does not exist"));
    if (e.io_kind() == IoKind::permission_denied)
      co_return fail(FilesError::failure(ErrorCode::denied, "access to that folder is denied"));
    co_return fail(e);
  }
  if (!md->is_dir()) co_return fail(FilesError::failure(ErrorCode::not_a_directory, "that is not a folder"));

  auto open = [&] { return fs.open_dir(path); };
  auto dir = co_await detail::blocking(std::move(open));
  if (!dir) {
    if (dir.error().io_kind() == IoKind::permission_denied)
      co_return fail(FilesError::failure(ErrorCode::denied, "access to that folder is denied"));
    co_return fail(dir.error());
  }

  Listing listing;
  listing.path = lossy_utf8(path);
  bool done = false;
  while (!done) {
    // The limit test comes before anything about an item is looked at, so one more item of any
    // kind marks the listing truncated.
    std::size_t room = kMaxListing - listing.entries.size();
    // Asks for one item more than there is room for: with room 10 a batch stops at 11 names, with
    // room 1000 at kBatch, 256.
    auto read_batch = [&]() -> FilesResult<Batch> {
      Batch b;
      while (b.items.size() < std::min(kBatch, room + 1)) {
        auto name = dir->next();
        if (!name) return fail(name.error());
        if (!*name) {
          b.end = true;
          break;
        }
        // Links are not followed here, unlike in the check of the folder itself, so a dangling
        // link still has metadata and gets an entry.
        auto item_md = fs.metadata(join_path(path, **name), false);
        b.items.emplace_back(std::move(**name), std::move(item_md));
      }
      return b;
    };
    auto batch = co_await detail::blocking(std::move(read_batch));
    if (!batch) co_return fail(batch.error());
    for (auto& [name, item_md] : batch->items) {
      if (listing.entries.size() >= kMaxListing) {
        listing.truncated = true;
        done = true;
        break;
      }
      // An item whose metadata cannot be read, such as one deleted since its name was read, is
      // left out instead of failing the whole listing.
      if (!item_md) continue;
      if (name.ends_with(kPartSuffix) || name.ends_with(kPartMetaSuffix)) continue;
      bool is_dir = item_md->is_dir();
      listing.entries.push_back(Entry{lossy_utf8(name), lossy_utf8(join_path(path, name)),
                                      is_dir ? EntryKind::dir : EntryKind::file, is_dir ? 0 : item_md->size,
                                      unix_seconds(item_md->modified)});
    }
    if (batch->end) done = true;
  }
  sort_listing(listing.entries);
  // The parent is cut from the raw path bytes and only then made valid UTF-8 for display.
  listing.parent = path_parent(path);
  if (listing.parent) listing.parent = lossy_utf8(*listing.parent);
  co_return listing;
}

}  // namespace tw::files
