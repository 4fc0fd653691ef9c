#pragma once
// The state behind a `ViewerSession`, for the session's own code and its tests.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "tw/common/async.hpp"
#include "tw/session/protocol/messages.hpp"
#include "tw/session/viewer.hpp"

namespace tw::session {

struct ViewerSession::Private {
  /// The pointer position waiting for the connection's executor. Moves never queue: a newer one
  /// replaces a waiting one, so a busy executor sends the newest position once.
  struct PendingMouse {
    std::mutex mutex;
    std::optional<InputEvent::MouseMove> newest;
  };

  HostMsg::Welcome welcome;
  std::shared_ptr<transport::Connection> connection;
  /// Requests for the host; the control writer takes them in order.
  async::Sender<ViewerMsg> control_tx;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecordingTap> recording_tap = std::make_shared<RecordingTap>();
  /// The next mouse datagram's number.
  std::shared_ptr<std::atomic<std::uint16_t>> mouse_seq = std::make_shared<std::atomic<std::uint16_t>>(0);
  boost::asio::any_io_executor executor;
  std::shared_ptr<async::TaskGroup> tasks;
  async::Sender<InputEvent> input_tx;
  std::shared_ptr<PendingMouse> mouse = std::make_shared<PendingMouse>();
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::thread decode_thread;
};

struct Access {
  static ViewerSession::Private& of(ViewerSession& s) { return *s.p_; }
};

}  // namespace tw::session
