#pragma once
/// coturn in STUN-only mode on 127.0.0.1, for the stand-in service and for tests that need a real
/// STUN server.

#include <sys/types.h>

#include <cstdint>

#include "tw/common/result.hpp"

namespace tw::control_plane {

/// A running coturn that answers Binding requests. It ends (SIGKILL, reaped) with this object, and
/// with the thread that started it even when that thread's process is killed; so start it on a
/// thread that lives as long as the server should.
class StunServer {
public:
  /// Starts coturn on a port it could bind. Other programs may take a port between the check and
  /// coturn's own bind, and coturn then keeps retrying without answering; so a server that does
  /// not answer in time is ended and started again on another port.
  static Result<StunServer> start();

  StunServer(StunServer&& other) noexcept;
  StunServer& operator=(StunServer&& other) noexcept;
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;
  ~StunServer();

  std::uint16_t port() const { return port_; }

private:
  StunServer(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tw::control_plane
