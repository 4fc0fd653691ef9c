#include "tw/session/protocol/errors.hpp"

namespace tw::session {

ProtocolError ProtocolError::io(tw::io::IoError error) {
  ProtocolError e;
  e.kind_ = Kind::io;
  e.io_ = std::move(error);
  return e;
}

ProtocolError ProtocolError::too_large(std::uint64_t bytes) {
  ProtocolError e;
  e.kind_ = Kind::too_large;
  e.size_ = bytes;
  return e;
}

ProtocolError ProtocolError::malformed(std::string text) {
  ProtocolError e;
  e.kind_ = Kind::malformed;
  e.io_.text = std::move(text);
  return e;
}

ProtocolError ProtocolError::closed() { return ProtocolError(); }

std::string ProtocolError::text() const {
  switch (kind_) {
    case Kind::io: return "io: " + io_.text;
    case Kind::too_large: return "message too large (" + std::to_string(size_) + " bytes)";
    case Kind::malformed: return "malformed message: " + io_.text;
    case Kind::closed: return "stream closed";
  }
  return {};
}

std::string protocol_error_text(const ProtocolError& e) { return e.text(); }

SessionError SessionError::protocol(ProtocolError e) { return SessionError(std::move(e)); }

SessionError SessionError::timeout(const char* what) {
  SessionError e(Kind::timeout, {});
  e.what_ = what;
  return e;
}

std::string SessionError::text() const {
  switch (kind_) {
    case Kind::capture: return "capture: " + text_;
    case Kind::codec: return "codec: " + text_;
    case Kind::protocol: return "protocol: " + protocol_.text();
    case Kind::rejected: return "rejected: " + text_;
    case Kind::transport: return "transport: " + text_;
    case Kind::timeout: return std::string("timeout waiting for ") + what_;
  }
  return {};
}

std::string session_error_text(const SessionError& e) { return e.text(); }

}  // namespace tw::session
