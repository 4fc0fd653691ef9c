// transfer_start: a file or a whole folder, either way, expanded into one queued transfer per file.

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "transfers/file_commands.hpp"
#include "transfers/transfers.hpp"
#include "tw/common/async/blocking_pool.hpp"
#include "tw/common/utf8.hpp"
#include "tw/files/names.hpp"

namespace tw::engine {

namespace asio = boost::asio;
namespace files = tw::files;
using files::ConflictPolicy;
using files::FilesError;
using files::FilesResult;
using Ids = std::vector<std::uint64_t>;

namespace {

/// Runs a file-system step on the blocking pool; a step that throws is "background task failed".
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
  using R = std::invoke_result_t<F&>;
  // The catch sits inside the callable handed to the pool, so an exception becomes an ordinary
  // failed result there. That needs `R` to be constructible from `std::unexpected` of a files
  // error, as `FilesResult` is.
  auto guarded = [f = std::move(f)]() mutable -> R {
    try {
      return f();
    } catch (...) {
      return R(std::unexpected(files::background_task_failed()));
    }
  };
  co_return co_await async::run_blocking(std::move(guarded));
}

// An unknown word falls to keeping both files, the choice that overwrites nothing, whereas an
// unknown direction is refused.
ConflictPolicy conflict_policy(std::string_view word) {
  if (word == "fail") return ConflictPolicy::fail;
  if (word == "overwrite") return ConflictPolicy::overwrite;
  return ConflictPolicy::keep_both;
}

// ---------------------------------------------------------------------------------------------
// Download

struct RemoteFile {
  std::string local;
  std::string remote;
  std::uint64_t size = 0;
};

// Creates a local folder with its parents; the failure reads "io: " and the system's text.
FilesResult<void> make_local_folder(const std::string& path) {
  // A folder that already exists sets no error, so downloading into an existing tree adds to it.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return files::fail(FilesError::os(ec.value()));
  return {};
}

// Asks the other side what `source` is, then either queues one file or walks the remote tree
// folder by folder, collecting files in `found` and queuing them only at the end. The reference
// parameters belong to `start_transfers`, which awaits this and so keeps them alive.
asio::awaitable<Result<Ids>> start_download_tree(const std::shared_ptr<TransferTable>& table, const FilesSession& s,
                                                 std::string source, std::string target, ConflictPolicy policy,
                                                 const LocalFiles& local) {
  auto& connection = *s.connection;
  auto stat = co_await files::remote_stat(connection, source);
  if (!stat) co_return fail(files_error_to_engine(stat.error()));
  const std::string name = remote_last_name(source);
  // The name becomes part of a local path, so it has to pass the file-name rules before anything
  // is joined or created.
  if (auto ok = files::validate_file_name(name); !ok) co_return fail(bad_remote_name(ok.error().text()));

  if (!stat->is_dir) {
    // With no room in the table a single file answers an empty id list, not an error text.
    auto id = start_download(table, s.executor, s.connection, s.id, source, files::join_path(target, name), stat->size,
                             policy, {local.fs});
    co_return id ? Ids{*id} : Ids{};
  }

  // The whole tree is known (and its local folders made) before anything is queued, so a tree
  // that is too large queues nothing.
  std::vector<std::pair<std::string, std::string>> folders{{files::join_path(target, name), source}};
  std::vector<RemoteFile> found;
  while (!folders.empty()) {
    // The pair is moved out before `pop_back`, which destroys the element; `folders` also grows in
    // the loop below.
    auto [local, remote] = std::move(folders.back());
    folders.pop_back();
    auto make = [&] { return make_local_folder(local); };
    // The folder is made before its listing is asked for, so remote folders without files appear
    // here too. Those already made stay when a later step fails.
    auto made = co_await blocking(make);
    if (!made) co_return fail(Error(files::files_error_text(made.error())));
    auto listing = co_await files::remote_list(connection, remote);
    if (!listing) co_return fail(files_error_to_engine(listing.error()));
    for (auto& entry : listing->entries) {
      // A name that cannot be joined as a child of `local` is skipped along with drives, and the
      // rest of the folder still goes ahead.
      auto child = files::join_child_name(local, entry.name);
      if (!child || entry.kind == files::EntryKind::drive) continue;
      if (entry.kind == files::EntryKind::dir) {
        folders.emplace_back(std::move(*child), std::move(entry.path));
        continue;
      }
      // Stops the walk early once no table could hold the files. The room left may be smaller:
      // with 4990 unfinished transfers, a tree of 11 files passes here and fails the check after
      // the walk.
      if (found.size() >= kMaxUnfinishedTransfers) co_return fail(std::string(kTooManyFiles));
      found.push_back({std::move(*child), std::move(entry.path), entry.size});
    }
  }
  if (found.size() > table->room()) co_return fail(std::string(kTooManyFiles));
  Ids ids;
  for (auto& f : found) {
    auto id = start_download(table, s.executor, s.connection, s.id, std::move(f.remote), std::move(f.local), f.size,
                             policy, {local.fs});
    // Only another start taking the room since the check gets here.
    if (!id) co_return fail(std::string(kTooManyFiles));
    ids.push_back(*id);
  }
  co_return ids;
}

// ---------------------------------------------------------------------------------------------
// Upload

struct LocalFile {
  std::string relative;  // text, "/" between components: the names the other side gets
  std::string local;     // the path as the file system gave it, byte for byte
  std::uint64_t size = 0;
};

// The files under `root`, at any depth. Links (to files or folders) are not followed, so a link
// back up the tree cannot make the walk go round.
FilesResult<std::vector<LocalFile>> walk_local_folder(const files::Fs& fs, const std::string& root) {
  std::vector<LocalFile> out;
  // The second part is the path relative to `root`, empty for `root` itself so that its children
  // get no leading "/".
  std::vector<std::pair<std::string, std::string>> folders{{root, ""}};
  while (!folders.empty()) {
    auto [path, relative] = std::move(folders.back());
    folders.pop_back();
    auto dir = fs.open_dir(path);
    if (!dir) return files::fail(dir.error());
    for (;;) {
      // Three outcomes: a failed read ends the whole walk with its error, an empty optional means
      // the folder is finished, and otherwise it holds a name.
      auto next = dir->next();
      if (!next) return files::fail(next.error());
      if (!*next) break;
      const std::string& name = **next;
      std::string local = files::join_path(path, name);
      // `false` keeps links unresolved, so they show up as `link` and are dropped by the switch.
      auto md = fs.metadata(local, false);
      if (!md) return files::fail(md.error());
      // Only the relative path is converted to text; `local` keeps the original bytes, so a file
      // whose name is not valid UTF-8 can still be opened.
      std::string rel = relative.empty() ? files::lossy_utf8(name) : relative + "/" + files::lossy_utf8(name);
      switch (md->type) {
        case files::FileType::dir: folders.emplace_back(std::move(local), std::move(rel)); break;
        case files::FileType::link: break;
        default: out.push_back({std::move(rel), std::move(local), md->size}); break;
      }
    }
  }
  // Files of one folder follow each other, so each remote folder is made once.
  std::stable_sort(out.begin(), out.end(), [](const LocalFile& a, const LocalFile& b) {
    // Different names can become the same text after the lossy conversion, so equal paths are
    // ordered by size.
    if (a.relative != b.relative) return a.relative < b.relative;
    return a.size < b.size;
  });
  return out;
}

asio::awaitable<Result<Ids>> start_upload_tree(const std::shared_ptr<TransferTable>& table, const FilesSession& s,
                                               std::string source, std::string target, ConflictPolicy policy,
                                               const LocalFiles& local) {
  auto& connection = *s.connection;
  const files::Fs& fs = local.fs;
  // Unlike inside the walk, a link chosen as the source itself is followed.
  auto read_source = [&] { return fs.metadata(source, true); };
  auto md = co_await blocking(read_source);
  if (!md) co_return fail(md.error().text());
  auto name = files::path_last_name(source);
  // The chosen item's own name is sent as it is, so it must be valid UTF-8; names deeper in the
  // tree are converted instead.
  const bool good_name = name && common::valid_utf8(*name);

  if (!md->is_dir()) {
    if (!good_name) co_return fail(std::string("bad file name"));
    auto id = start_upload(table, s.executor, s.connection, s.id, source, target, *name, md->size, policy, {fs});
    co_return id ? Ids{*id} : Ids{};
  }
  if (!good_name) co_return fail(std::string("bad folder name"));

  auto walk = [&] { return walk_local_folder(fs, source); };
  // The whole walk is one blocking step. Its references point into this coroutine's frame, which
  // waits for it here.
  auto walked = co_await blocking(walk);
  if (!walked) co_return fail(walked.error().text());
  // Every file gets a place in the list or nothing starts: a folder is never sent in part.
  if (walked->size() > table->room()) co_return fail(std::string(kTooManyFiles));

  // The path the other side answers is used from here on, not one joined locally. The folder is
  // made even when the walk found no files.
  auto root = co_await files::remote_mkdir(connection, target, *name);
  if (!root) co_return fail(files_error_to_engine(root.error()));
  // Maps a folder's relative path to its path on the other PC, so that later files reuse it
  // without another request.
  std::map<std::string, std::string, std::less<>> created{{"", *root}};

  Ids ids;
  for (auto& f : *walked) {
    // "a/b/c.txt" splits into the parent "a/b" and the file name "c.txt"; a file directly in the
    // root has an empty parent and skips the loop below.
    const auto slash = f.relative.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : f.relative.substr(0, slash);
    std::string file_name = slash == std::string::npos ? f.relative : f.relative.substr(slash + 1);
    std::string remote_folder = *root;
    // Goes down the parent one component at a time. For "a/b" the first pass has prefix "a" and
    // the second prefix "a/b", with `remote_folder` always holding the level above; then `at` is
    // 4, past the size of 3, and the loop ends.
    for (std::size_t at = 0; at < parent.size();) {
      auto end = parent.find('/', at);
      if (end == std::string::npos) end = parent.size();
      const std::string prefix = parent.substr(0, end);
      if (auto known = created.find(prefix); known != created.end()) {
        remote_folder = known->second;
      } else {
        // Only the single component is sent, to be made inside the folder reached so far.
        auto made = co_await files::remote_mkdir(connection, remote_folder, parent.substr(at, end - at));
        if (!made) co_return fail(files_error_to_engine(made.error()));
        remote_folder = *made;
        created.emplace(prefix, *made);
      }
      at = end + 1;
    }
    auto id = start_upload(table, s.executor, s.connection, s.id, std::move(f.local), remote_folder,
                           std::move(file_name), f.size, policy, {fs});
    // Room was checked before the remote folders were made, and another start may have taken it
    // while those requests were awaited.
    if (!id) co_return fail(std::string(kTooManyFiles));
    ids.push_back(*id);
  }
  co_return ids;
}

}  // namespace

asio::awaitable<Result<Ids>> start_transfers(std::shared_ptr<TransferTable> table, Result<FilesSession> session,
                                             std::string direction, std::string source, std::string target,
                                             std::string conflict, LocalFiles local) {
  if (!session) co_return fail(session.error());
  // Checked before either direction begins, so a refused session causes no disk work and no remote
  // request.
  if (!session->files_allowed)
    co_return fail(std::string("the other side did not allow file transfer in this session"));
  const ConflictPolicy policy = conflict_policy(conflict);
  if (direction == "download") {
    co_return co_await start_download_tree(table, *session, std::move(source), std::move(target), policy, local);
  }
  if (direction == "upload") {
    co_return co_await start_upload_tree(table, *session, std::move(source), std::move(target), policy, local);
  }
  co_return fail(std::string("direction must be upload or download"));
}

}  // namespace tw::engine
