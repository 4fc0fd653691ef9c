#pragma once
/// What the shell's set-up hands to `Engine::start`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tw/common/async/time_source.hpp"

namespace tw::crypto {
class SecureStore;
}
namespace tw::platform {
class Platform;
}

namespace tw::engine {

/// Which servers the engine trusts on its connections to the service (HTTPS and WSS): the
/// system's roots and the built-in list, plus these. The same setting serves the TCP relays.
struct CpTls {
  /// PEM certificates trusted besides the public roots (a test authority, for example).
  std::string extra_roots_pem;
};

/// How the engine runs its signaling loop.
struct SignalingOptions {
  /// Time of the back-off, the open limit, the pings, the buffers and the heartbeat; the steady
  /// clock when null.
  std::shared_ptr<async::TimeSource> time;
  /// Receives the diagnostic lines ("signaling connect failed: ..."); standard error when empty.
  /// Must not block.
  std::function<void(std::string_view)> diagnostic;
  /// False: no loop runs (for tests of the engine's other parts).
  bool enabled = true;
};

struct EngineOptions {
  std::filesystem::path data_dir;  ///< created when missing
  std::string version;             ///< the running application's version
  /// The longest an incoming request waits for the user's answer.
  std::chrono::milliseconds incoming_answer_limit{30'000};
  std::shared_ptr<crypto::SecureStore> secure_store;
  std::shared_ptr<platform::Platform> platform;
  /// Loopback addresses may be offered as connection candidates (`TW_LOOPBACK_CANDIDATES`).
  bool loopback_candidates = false;
  /// Which servers the connections to the service trust besides the public roots.
  CpTls cp_tls;
  /// Time and diagnostics of the signaling loop.
  SignalingOptions signaling;
};

}  // namespace tw::engine
