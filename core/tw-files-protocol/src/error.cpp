/*
 * Turns operating-system and stream failures into FilesError values, and a FilesError into display
 * text or into the code and message of an error answer. The os and stream functions sort a foreign
 * failure into an IoKind and keep its text; error_response later reads that kind to choose the
 * wire code, so the first sorting decides what the peer is told. No state is kept besides a
 * constant name table.
 */
#include "tw/files/error.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "tw/common/os_error.hpp"

namespace tw::files {

namespace {
struct CodeNames {
  std::string_view word, name;
};
// Indexed by the numeric value of ErrorCode, so the rows must keep its declaration order:
// not_a_file is 2 and finds the third row. A missing row would still compile and leave empty names
// at the end.
constexpr std::array<CodeNames, 11> kCodes = {{
    {"denied", "Denied"},
    {"not_found", "NotFound"},
    {"not_a_file", "NotAFile"},
    {"not_a_directory", "NotADirectory"},
    {"invalid_name", "InvalidName"},
    {"exists", "Exists"},
    {"io", "Io"},
    {"changed", "Changed"},
    {"integrity", "Integrity"},
    {"busy", "Busy"},
    {"protocol", "Protocol"},
}};
}  // namespace

std::string_view error_code_word(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].word; }
std::string_view error_code_name(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].name; }

FilesError FilesError::os(int e) {
  IoKind kind = IoKind::other;
  // The kinds not_found and permission_denied matter beyond display: error_response gives them
  // wire codes of their own, while already_exists still goes out as io.
  if (e == ENOENT) kind = IoKind::not_found;
  else if (e == EACCES || e == EPERM) kind = IoKind::permission_denied;
  else if (e == EEXIST) kind = IoKind::already_exists;
  return io(kind, common::os_error_text(e) + " (os error " + std::to_string(e) + ")");
}

FilesError FilesError::stream(const tw::io::IoError& e) {
  IoKind kind = IoKind::other;
  switch (e.kind) {
    case tw::io::IoError::Kind::unexpected_eof: kind = IoKind::unexpected_eof; break;
    case tw::io::IoError::Kind::reset: kind = IoKind::connection_reset; break;
    case tw::io::IoError::Kind::connection: kind = IoKind::connection_aborted; break;
    case tw::io::IoError::Kind::other: kind = IoKind::other; break;
  }
  return io(kind, e.text);
}

FilesError background_task_failed() { return FilesError::io(IoKind::other, "background task failed"); }

std::string files_error_text(const FilesError& e) {
  switch (e.kind()) {
    case FilesError::Kind::io: return "io: " + e.text();
    case FilesError::Kind::failure: return std::string(error_code_name(e.code())) + ": " + e.text();
    case FilesError::Kind::protocol: return "protocol: " + e.text();
    case FilesError::Kind::integrity: return "integrity check failed: the received file does not match";
    case FilesError::Kind::cancelled: return "cancelled";
  }
  return {};
}

std::pair<ErrorCode, std::string> error_response(const FilesError& e) {
  switch (e.kind()) {
    case FilesError::Kind::io:
      // These two kinds get a fixed message, so the system's own text is not sent to the peer;
      // other I/O failures send their text unchanged.
      if (e.io_kind() == IoKind::not_found) return {ErrorCode::not_found, "not found"};
      if (e.io_kind() == IoKind::permission_denied) return {ErrorCode::denied, "access denied by the operating system"};
      return {ErrorCode::io, e.text()};
    case FilesError::Kind::failure: return {e.code(), e.text()};
    case FilesError::Kind::integrity: return {ErrorCode::integrity, "the received file does not match its checksum"};
    case FilesError::Kind::protocol:
    // Uses the display text, because a cancelled error has no text of its own; a protocol error
    // therefore keeps its "protocol: " prefix.
    case FilesError::Kind::cancelled: return {ErrorCode::protocol, files_error_text(e)};
  }
  return {ErrorCode::io, e.text()};
}

}  // namespace tw::files
