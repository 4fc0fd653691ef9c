#pragma once
// What admission hands the running host session, and the pieces of the session loop that the
// video and audio paths share.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/capture.hpp"
#include "host/rate.hpp"
#include "host/rules.hpp"
#include "tw/common/async.hpp"
#include "tw/session/host.hpp"
#include "tw/transport/quic.hpp"

namespace tw::session::detail {

namespace asio = boost::asio;

/// The outcome of a successful admission.
struct Admitted {
  transport::BiStream control;
  Permissions permissions;
  std::vector<MonitorInfo> monitors;
  std::vector<capture::RawMonitor> raw_monitors;  ///< with their places on the desktop
  std::uint32_t start_monitor = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// Admission up to `Welcome`, or the failure that ends the session.
asio::awaitable<std::expected<Admitted, SessionError>> admit_viewer(HostSessionConfig& config,
                                                                    transport::Connection& connection,
                                                                    capture::Capturer& capturer);

/// The running session after `Welcome`, until its end steps are done.
asio::awaitable<HostSessionOutcome> run_host_session(HostSessionConfig config,
                                                     std::shared_ptr<transport::Connection> connection,
                                                     platform::HostMedia media, Admitted admitted);

/// The video sender: sends the newest packet of `frames` on a stream of its own, dropping stale
/// ones and resuming at keyframes; spawns a task per stream into `tasks`. Returns when the
/// channel has ended or a stream could not be opened, written or finished.
asio::awaitable<void> video_sender(async::Receiver<VideoPacket> frames,
                                   std::shared_ptr<transport::Connection> connection,
                                   std::shared_ptr<CaptureControl> control, std::shared_ptr<async::TaskGroup> tasks);

/// The body of the audio thread: reads and encodes sound, sends each packet as a datagram
/// (through the connection's executor), until `stop`.
void host_audio_loop(std::shared_ptr<CaptureControl> control, platform::AudioPair audio,
                     std::shared_ptr<transport::Connection> connection, asio::any_io_executor executor);

}  // namespace tw::session::detail
