#pragma once
/// Screen capture: the monitors of this PC and BGRA pictures of one of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw/capture/monitor.hpp"
#include "tw/common/picture.hpp"
#include "tw/common/result.hpp"

namespace tw::capture {

/// One listed monitor with its place on the desktop (the pointer is mapped over this rectangle).
struct RawMonitor {
  std::string name;
  std::uint32_t index = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;

  MonitorInfo info() const { return {index, name, width, height, primary}; }
  friend bool operator==(const RawMonitor&, const RawMonitor&) = default;
};

/// One picture: rows top to bottom, 4 bytes per pixel in the order blue, green, red, alpha; or,
/// when the capturer was opened for NV12, the monitor's even-sized part as tightly packed NV12.
/// Shared and read-only: the capturer takes its storage back for a later grab once every holder
/// has let it go, so keeping a frame costs no copy.
struct CapturedFrame {
  std::shared_ptr<const common::Picture> picture;
  std::size_t stride = 0;  ///< width * 4 for BGRA; width (the luma rows) for NV12
  std::uint64_t pts_us = 0;
  std::uint32_t width = 0;   ///< even for NV12
  std::uint32_t height = 0;  ///< even for NV12
  common::PixelFormat format = common::PixelFormat::bgra;

  std::span<const std::uint8_t> pixels() const {
    return picture ? std::span<const std::uint8_t>(picture->data) : std::span<const std::uint8_t>();
  }
};

/// A capture failure; `text()` is what follows "capture: " in the error a caller sees.
struct CaptureError {
  enum class Kind { unsupported, no_such_monitor, lost, platform_failure };
  Kind kind = Kind::platform_failure;
  std::uint32_t monitor = 0;  ///< for no_such_monitor
  std::string detail;         ///< for platform_failure

  std::string text() const;
  /// The error as callers receive it: "capture: " and `text()`.
  Error to_error() const { return Error("capture: " + text()); }
};

/// The capture of one monitor, owned and used by one thread.
class Capturer {
public:
  virtual ~Capturer() = default;

  /// The monitors listed when the capturer was opened (never refreshed).
  virtual std::vector<MonitorInfo> monitors() const = 0;
  /// Switches to another monitor; on failure the current one stays in use.
  virtual Result<void> select_monitor(std::uint32_t index) = 0;
  /// The next new picture, or none when the screen did not change within `timeout`.
  virtual Result<std::optional<CapturedFrame>> grab(std::chrono::nanoseconds timeout) = 0;

  /// The listed monitors with their positions, in the order of `monitors()`.
  virtual std::vector<RawMonitor> raw_monitors() const = 0;
  /// The index of the monitor being captured.
  virtual std::uint32_t current_monitor() const = 0;
};

/// How pixels are read from the X server.
enum class CaptureTier {
  automatic,      ///< shared memory when the server offers it, else plain image requests
  shared_memory,  ///< MIT-SHM only (fails where it is unavailable)
  get_image,      ///< plain XGetImage requests
};

struct CaptureOptions {
  std::string display;  ///< X display name; empty means $DISPLAY
  CaptureTier tier = CaptureTier::automatic;
  /// The pictures' format. NV12 is what the encoder takes: converted straight from the server's
  /// pixels, only where the screen changed, with no BGRA picture in between. An odd last
  /// column or row is left out.
  common::PixelFormat format = common::PixelFormat::bgra;
};

/// Opens a capturer on the primary monitor (or the first listed one when none is primary).
/// Errors read "capture: no monitors", "capture: capture is not supported on this platform"
/// (no X display), or "capture: platform error: ...".
Result<std::unique_ptr<Capturer>> open_screen_capturer(const CaptureOptions& options = {});

/// Lists the monitors of a display without opening a capturer.
Result<std::vector<RawMonitor>> list_monitors(const CaptureOptions& options = {});

}  // namespace tw::capture
