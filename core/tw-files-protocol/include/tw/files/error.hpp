#pragma once
/// The failure of every file-transfer operation, the wire's error codes and their texts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "tw/common/async_stream.hpp"

namespace tw::files {

/// Error codes of the wire, in declaration order.
enum class ErrorCode : std::uint8_t {
  denied,
  not_found,
  not_a_file,
  not_a_directory,
  invalid_name,
  exists,
  io,
  changed,
  integrity,
  busy,
  protocol,
};

/// The wire word ("not_found").
std::string_view error_code_word(ErrorCode code);
/// The display name ("NotFound").
std::string_view error_code_name(ErrorCode code);

/// What kind of I/O failure an `Io` error is; callers react to some kinds (a lost connection can be
/// resumed, a missing file is `not_found` on the wire).
enum class IoKind : std::uint8_t {
  not_found,
  permission_denied,
  unexpected_eof,
  connection_aborted,
  connection_reset,
  broken_pipe,
  write_zero,
  already_exists,
  other,
};

/// One file-transfer failure: `io`, `failure` (a refusal with a wire code), `protocol`,
/// `integrity` or `cancelled`.
class FilesError {
public:
  enum class Kind : std::uint8_t { io, failure, protocol, integrity, cancelled };

  static FilesError io(IoKind kind, std::string text) {
    return FilesError(Kind::io, kind, ErrorCode::io, std::move(text));
  }
  static FilesError failure(ErrorCode code, std::string message) {
    return FilesError(Kind::failure, IoKind::other, code, std::move(message));
  }
  static FilesError protocol(std::string text) {
    return FilesError(Kind::protocol, IoKind::other, ErrorCode::protocol, std::move(text));
  }
  static FilesError integrity() { return FilesError(Kind::integrity, IoKind::other, ErrorCode::integrity, {}); }
  static FilesError cancelled() { return FilesError(Kind::cancelled, IoKind::other, ErrorCode::protocol, {}); }
  /// An operating-system failure: the system's message and " (os error N)"; the kind follows errno.
  static FilesError os(int errno_value);
  /// A stream failure of the transport or of a test pipe.
  static FilesError stream(const tw::io::IoError& e);

  Kind kind() const noexcept { return kind_; }
  /// For `io`.
  IoKind io_kind() const noexcept { return io_kind_; }
  /// For `failure`.
  ErrorCode code() const noexcept { return code_; }
  /// The I/O error's text, the failure's message or the protocol text; empty otherwise.
  const std::string& text() const noexcept { return text_; }

  bool is_failure(ErrorCode code) const noexcept { return kind_ == Kind::failure && code_ == code; }

  friend bool operator==(const FilesError&, const FilesError&) = default;

private:
  FilesError(Kind k, IoKind ik, ErrorCode c, std::string t) : kind_(k), io_kind_(ik), code_(c), text_(std::move(t)) {}
  Kind kind_ = Kind::io;
  IoKind io_kind_ = IoKind::other;
  ErrorCode code_ = ErrorCode::io;
  std::string text_;
};

template <class T>
using FilesResult = std::expected<T, FilesError>;

inline std::unexpected<FilesError> fail(FilesError e) { return std::unexpected(std::move(e)); }

/// The display text: "io: ...", "NotFound: ...", "protocol: ...", the integrity text, "cancelled".
std::string files_error_text(const FilesError& e);

/// The content of an `error` answer made of a failure.
std::pair<ErrorCode, std::string> error_response(const FilesError& e);

/// The I/O error of a job that the blocking pool did not complete.
FilesError background_task_failed();

}  // namespace tw::files
