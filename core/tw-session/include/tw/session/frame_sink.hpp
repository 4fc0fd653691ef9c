#pragma once
/// Where a viewer session's decoded pictures go: the picture record and the sink the engine hands
/// them to (the surface window).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tw/codec/decoder.hpp"
#include "tw/common/async/channel.hpp"

namespace tw::session {

/// One decoded picture for the engine. The picture is shared and read-only, so that a sink keeps
/// the latest by its reference.
struct ViewerFrame {
  std::shared_ptr<const common::Picture> picture;
  std::chrono::steady_clock::time_point received_at;
  std::uint64_t seq = 0;
  std::uint64_t pts_us = 0;  ///< from the frame's header
  bool keyframe = false;
};

/// Where the engine hands the pictures of viewer sessions (the surface window).
class FrameSink {
public:
  virtual ~FrameSink() = default;
  virtual void on_frame(const std::string& session_id, const ViewerFrame& frame) = 0;
  virtual void on_end(const std::string& session_id) = 0;
};

/// Hands every picture of the frame channel to `sink`, then `on_end` when the channel ends.
boost::asio::awaitable<void> forward_frames(async::Receiver<ViewerFrame> frames, std::shared_ptr<FrameSink> sink,
                                            std::string session_id);

}  // namespace tw::session
