#pragma once
/// The engine's side of the file screen: browsing this PC and the PC of a viewer session, and
/// starting transfers between them. Each operation answers a value or one text for the page.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tw/common/result.hpp"
#include "tw/files/client.hpp"
#include "tw/files/entry.hpp"
#include "tw/files/error.hpp"
#include "tw/files/fs.hpp"

namespace tw::transport {
class Connection;
}
namespace tw::session {
class ViewerSession;
}

namespace tw::engine {

class EngineParts;
class TransferTable;

/// What file transfer uses of a running viewer session.
struct FilesSession {
  std::string id;
  /// Whether the host granted file transfer when the session began.
  bool files_allowed = false;
  std::shared_ptr<tw::files::FilesConnection> connection;
  /// The executor the connection belongs to, where its streams are used: the browsing requests
  /// and the transfer workers run there. Empty: the caller's (the table's, for the workers).
  boost::asio::any_io_executor executor;
};

/// The file-transfer side of a running viewer session.
FilesSession files_session(std::string id, const session::ViewerSession& session);

/// The engine's running viewer session `id` as file transfer uses it; "no such session".
Result<FilesSession> files_session(const EngineParts& engine, std::string_view id);

/// The text the page shows for a failed file request: a refusal's message alone, otherwise the
/// failure's own text ("io: ...", "protocol: ...").
Error files_error_to_engine(const tw::files::FilesError& e);

/// "the other side named it badly: " and the broken rule's text.
Error bad_remote_name(std::string_view rule_text);

/// The text of a folder whose files do not all fit in the transfer list.
inline constexpr std::string_view kTooManyFiles = "that folder has too many files to queue at once";

/// Where the local file-system work of these operations goes (a seam for tests).
struct LocalFiles {
  tw::files::Fs fs;
};

/// local_roots: the places of this PC to start browsing from. Never fails.
std::vector<tw::files::Entry> local_roots();

/// local_list: one local folder, at most 5000 entries in listing order, partial files hidden.
boost::asio::awaitable<Result<tw::files::Listing>> local_list(std::string path, LocalFiles local);
/// With this PC's own file system. Overloads rather than default arguments: an aggregate default
/// would be built inside the caller's `co_await`, which GCC 12 destroys twice.
inline boost::asio::awaitable<Result<tw::files::Listing>> local_list(std::string path) {
  return local_list(std::move(path), LocalFiles{});
}

/// files_roots: the starting places of the other PC, in its order. `session` is the lookup of the
/// command's session id.
boost::asio::awaitable<Result<std::vector<tw::files::Entry>>> files_roots(Result<FilesSession> session);

/// files_list: one folder of the other PC, exactly as the other side listed it.
boost::asio::awaitable<Result<tw::files::Listing>> files_list(Result<FilesSession> session, std::string path);

/// transfer_start: checks the request, expands a folder into its files (on the other PC for a
/// download, here for an upload), creates the destination folders and queues one transfer per
/// file; the ids in queue order. `direction` is "upload" or "download"; `conflict` "fail",
/// "overwrite" or anything else for keep both. A folder whose files do not all fit in the table
/// fails before anything is queued.
boost::asio::awaitable<Result<std::vector<std::uint64_t>>> start_transfers(std::shared_ptr<TransferTable> table,
                                                                           Result<FilesSession> session,
                                                                           std::string direction, std::string source,
                                                                           std::string target, std::string conflict,
                                                                           LocalFiles local);
inline boost::asio::awaitable<Result<std::vector<std::uint64_t>>> start_transfers(
    std::shared_ptr<TransferTable> table, Result<FilesSession> session, std::string direction, std::string source,
    std::string target, std::string conflict) {
  return start_transfers(std::move(table), std::move(session), std::move(direction), std::move(source),
                         std::move(target), std::move(conflict), LocalFiles{});
}

/// The name a download gives the new local item: the source's last component, "\" separating
/// components when the source holds one or names a drive ("C:..."), "/" otherwise; trailing
/// separators ignored.
std::string remote_last_name(std::string_view source);

}  // namespace tw::engine
