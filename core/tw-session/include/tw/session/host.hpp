#pragma once
/// The host's side of one remote session: admission (hello, ticket, password exchange,
/// permissions, monitors), then the session loop with the video pipeline until either side ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tw/common/async/channel.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/crypto/pake.hpp"
#include "tw/platform/platform.hpp"
#include "tw/proto/ticket.hpp"
#include "tw/session/protocol/errors.hpp"
#include "tw/session/protocol/messages.hpp"

namespace tw::transport {
class Connection;
}

namespace tw::files {
struct ServerConfig;
}

namespace tw::async {
class BlockingPool;
}

namespace tw::session {

enum class QualityPreset : std::uint8_t { speed, balanced, quality };

/// "speed" and "quality" exactly; every other text is balanced.
QualityPreset preset_from_text(std::string_view text);
/// "speed", "balanced" or "quality".
std::string_view preset_text(QualityPreset preset);

/// Ticket ids that admitted a connection. One set lives as long as the engine and is shared by
/// every hosted session; a ticket admits one connection ever.
class UsedTickets {
public:
  /// False when `jti` was there already.
  bool insert(const std::string& jti) {
    std::lock_guard lock(mutex_);
    return ids_.insert(jti).second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

/// What the engine decides for one hosted session.
struct HostSessionConfig {
  std::string session_id;
  std::string own_fingerprint;  ///< of this host's device key
  std::string mode = "full";
  /// Present when this host requires a password for the request.
  std::optional<crypto::PasswordVerifier> password;
  /// Called once the viewer has proved the password (on the session's executor).
  std::function<void()> on_password_accepted;
  std::chrono::milliseconds handshake_timeout{5000};
  std::shared_ptr<input::SystemActions> system_actions;
  std::shared_ptr<input::PrivacyControl> privacy;
  /// Reports the viewer's chat text (called on the session's executor).
  std::function<void(std::string)> on_chat;
  /// Reports the viewer's recording state.
  std::function<void(bool)> on_recording;
  /// The host user's chat texts for this session.
  std::optional<async::Receiver<std::string>> local_chat;
  bool lock_on_end = false;
  bool allow_recording = false;
  proto::CpKeys ticket_keys;
  std::shared_ptr<UsedTickets> used_tickets = std::make_shared<UsedTickets>();
  std::uint32_t max_fps = 30;
  Permissions permissions{true, true, true, true, true, true};
  QualityPreset quality = QualityPreset::balanced;
  /// Serves the viewer's file-transfer streams; without it they are dropped unanswered.
  std::shared_ptr<const files::ServerConfig> files;
  /// The time the session's own rules run on (clipboard polls, rate ticks, token buckets, notices);
  /// waits on the peer stay in real time.
  std::shared_ptr<async::TimeSource> time = async::TimeSource::steady();
  /// Where blocking platform calls run (clipboard, privacy, restart); the shared pool when null.
  std::shared_ptr<async::BlockingPool> blocking;
};

HostSessionConfig default_host_config(std::string session_id, std::string own_fingerprint, proto::CpKeys ticket_keys);

/// How a running session ended.
struct HostSessionOutcome {
  std::string reason;
};

/// The whole hosted session on an accepted, pinned connection. Runs on the connection's
/// executor; returns once every task and thread of the session has ended and the connection is
/// closed (admission failures leave closing to the caller).
boost::asio::awaitable<std::expected<HostSessionOutcome, SessionError>> host_session(
    HostSessionConfig config, std::shared_ptr<transport::Connection> connection, platform::HostMedia media);

}  // namespace tw::session
