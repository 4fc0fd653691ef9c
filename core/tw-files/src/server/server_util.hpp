/*
 * Writes error frames for the request handlers, from a code and text or from a FilesError.
 */
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tw/files/protocol.hpp"

namespace tw::files::detail {

// The result is that of the write, so a refusal that reaches the viewer counts as success.
inline boost::asio::awaitable<FilesResult<void>> answer_error(tw::io::AsyncWriteStream& send, ErrorCode code,
                                                              std::string message) {
  Response r = resp::Error{code, std::move(message)};
  co_return co_await write_frame(send, r);
}

/// The error answer that `error_response` makes of a failure.
inline boost::asio::awaitable<FilesResult<void>> answer_failure(tw::io::AsyncWriteStream& send, const FilesError& e) {
  auto [code, message] = error_response(e);
  co_return co_await answer_error(send, code, std::move(message));
}

// Secure-folder refusals reuse this text to read like a real system refusal.
inline constexpr const char* kOsDenied = "access denied by the operating system";

}  // namespace tw::files::detail
