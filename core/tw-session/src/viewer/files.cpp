// File transfer's streams on a session's connection.

#include <boost/asio/awaitable.hpp>

#include "tw/files/client.hpp"
#include "tw/session/viewer.hpp"
#include "tw/transport/quic.hpp"

namespace tw::session {

namespace {

// Lets the file client open streams on the session's own connection. The shared pointer keeps that
// connection object alive as long as the client holds this adapter.
class SessionFilesConnection final : public files::FilesConnection {
public:
  explicit SessionFilesConnection(std::shared_ptr<transport::Connection> c) : connection_(std::move(c)) {}
  boost::asio::awaitable<io::IoResult<files::BiStream>> open_files_stream() override {
    auto s = co_await connection_->open_bi();
    // Transport failures are recast as I/O errors of kind `connection`, keeping their text, since
    // the interface knows only `IoError`.
    if (!s) co_return std::unexpected(io::IoError{io::IoError::Kind::connection, s.error().text()});
    co_return files::BiStream{std::move(s->send), std::move(s->recv)};
  }

private:
  std::shared_ptr<transport::Connection> connection_;
};

}  // namespace

std::shared_ptr<files::FilesConnection> files_connection(std::shared_ptr<transport::Connection> connection) {
  return std::make_shared<SessionFilesConnection>(std::move(connection));
}

}  // namespace tw::session
