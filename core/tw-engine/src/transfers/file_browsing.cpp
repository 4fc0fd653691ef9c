// Browsing this PC and the other PC of a viewer session.

#include "engine/engine_parts.hpp"
#include "transfers/file_commands.hpp"
#include "tw/files/fsview.hpp"
#include "tw/session/viewer.hpp"
#include "tw/transport/quic.hpp"

namespace tw::engine {

namespace asio = boost::asio;
namespace files = tw::files;

// The answer is a snapshot: the permission is read once here and `executor` stays empty, which a
// caller who knows where the connection belongs fills in.
FilesSession files_session(std::string id, const session::ViewerSession& session) {
  return FilesSession{std::move(id), session.permissions().files, session::files_connection(session.connection())};
}

Result<FilesSession> files_session(const EngineParts& engine, std::string_view id) {
  auto entry = engine.viewer_session(id);
  if (!entry) return fail(entry.error());
  // A listed entry may hold no session, and the line below dereferences it, so that case answers
  // the same kind of plain text failure.
  if (!(*entry)->session) return fail(std::string("no such session"));
  auto session = files_session(std::string(id), *(*entry)->session);
  session.executor = (*entry)->executor;
  return session;
}

Error files_error_to_engine(const files::FilesError& e) {
  if (e.kind() == files::FilesError::Kind::failure) return Error(e.text());
  return Error(files::files_error_text(e));
}

Error bad_remote_name(std::string_view rule_text) {
  return Error("the other side named it badly: " + std::string(rule_text));
}

std::vector<files::Entry> local_roots() { return files::file_roots(); }

asio::awaitable<Result<files::Listing>> local_list(std::string path, LocalFiles local) {
  auto l = co_await files::list_folder(local.fs, std::move(path));
  if (!l) co_return fail(files_error_to_engine(l.error()));
  co_return std::move(*l);
}

asio::awaitable<Result<std::vector<files::Entry>>> files_roots(Result<FilesSession> session) {
  // The lookup's result comes in as the argument, so an unknown session id surfaces here, before
  // any request is sent.
  if (!session) co_return fail(session.error());
  auto r = co_await files::remote_roots(*session->connection);
  if (!r) co_return fail(files_error_to_engine(r.error()));
  co_return std::move(*r);
}

asio::awaitable<Result<files::Listing>> files_list(Result<FilesSession> session, std::string path) {
  if (!session) co_return fail(session.error());
  // The listing goes to the page as the other side sent it, names the file-name rules refuse
  // included (a download skips those).
  files::Request request = files::req::List{std::move(path)};
  auto ex = co_await files::remote_request(*session->connection, request);
  if (!ex) co_return fail(files_error_to_engine(ex.error()));
  // The answer is one of several kinds; `get_if` gives null for any but a listing, and that is
  // reported as a protocol error.
  auto* listing = std::get_if<files::resp::Listing>(&ex->answer);
  if (!listing) co_return fail(files_error_to_engine(files::FilesError::protocol("unexpected answer")));
  co_return std::move(*listing);
}

std::string remote_last_name(std::string_view source) {
  // "C:\Users\ann\" gives "ann", "/home/ann/" gives "ann", and "C:" alone picks the backslash by
  // its colon and gives "C:". A source made only of separators, such as "/", gives an empty name,
  // which the download passes through its name check.
  const bool backslashes = source.find('\\') != std::string_view::npos || (source.size() >= 2 && source[1] == ':');
  const char sep = backslashes ? '\\' : '/';
  while (!source.empty() && source.back() == sep) source.remove_suffix(1);
  const auto cut = source.rfind(sep);
  return std::string(cut == std::string_view::npos ? source : source.substr(cut + 1));
}

}  // namespace tw::engine
