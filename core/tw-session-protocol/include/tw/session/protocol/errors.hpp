#pragma once
/// The failure of one control-stream frame operation (`ProtocolError`) and of a remote session or
/// one of its set-up steps (`SessionError`); both carry the texts users see.

#include <cstdint>
#include <string>
#include <string_view>

#include "tw/common/async_stream.hpp"

namespace tw::session {

class ProtocolError {
public:
  enum class Kind : std::uint8_t { io, too_large, malformed, closed };

  static ProtocolError io(tw::io::IoError error);
  static ProtocolError too_large(std::uint64_t bytes);
  /// The JSON reader's (or writer's) text, or "bad base64" from the sessions.
  static ProtocolError malformed(std::string text);
  static ProtocolError closed();

  Kind kind() const noexcept { return kind_; }
  /// The stream's error (`io`).
  const tw::io::IoError& io_error() const noexcept { return io_; }
  /// The body length (`too_large`).
  std::uint64_t size() const noexcept { return size_; }
  /// The reader's text (`malformed`).
  const std::string& detail() const noexcept { return io_.text; }

  /// "io: {}", "message too large ({} bytes)", "malformed message: {}", "stream closed".
  std::string text() const;

private:
  Kind kind_ = Kind::closed;
  std::uint64_t size_ = 0;
  tw::io::IoError io_;  // also holds the malformed text
};

std::string protocol_error_text(const ProtocolError& e);

class SessionError {
public:
  enum class Kind : std::uint8_t { capture, codec, protocol, rejected, transport, timeout };

  static SessionError capture(std::string text) { return SessionError(Kind::capture, std::move(text)); }
  static SessionError codec(std::string text) { return SessionError(Kind::codec, std::move(text)); }
  static SessionError protocol(ProtocolError e);
  static SessionError rejected(std::string text) { return SessionError(Kind::rejected, std::move(text)); }
  static SessionError transport(std::string text) { return SessionError(Kind::transport, std::move(text)); }
  /// `what` is a fixed name: "control stream", "hello", "pake start", "pake finish",
  /// "pake response" or "host welcome".
  static SessionError timeout(const char* what);

  SessionError(ProtocolError e) : kind_(Kind::protocol), protocol_(std::move(e)) {}

  Kind kind() const noexcept { return kind_; }
  /// The carried text (capture, codec, rejected, transport) or the timeout's name.
  std::string_view detail() const noexcept { return kind_ == Kind::timeout ? std::string_view(what_) : text_; }
  const ProtocolError& protocol_error() const noexcept { return protocol_; }

  /// "capture: {}", "codec: {}", "protocol: {}", "rejected: {}", "transport: {}",
  /// "timeout waiting for {}".
  std::string text() const;

private:
  SessionError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  const char* what_ = "";
  ProtocolError protocol_;
};

std::string session_error_text(const SessionError& e);

}  // namespace tw::session
