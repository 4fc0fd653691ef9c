#pragma once
/// Stand-ins for the platform parts, so that whole sessions run without a display: a capturer
/// painting a known moving pattern, an injector, clipboard, privacy mode and system actions that
/// record what they are asked, and a platform holding them (with the real H.264 codec).

#include <mutex>
#include <string>
#include <vector>

#include "tw/platform/platform.hpp"

namespace tw::platform::testing {

/// Captures a made-up desktop: every grab is a new picture in which a 16-pixel-wide vertical bar
/// has moved 8 pixels right. Colours are given by `pixel`.
class FakeCapturer final : public capture::Capturer {
public:
  explicit FakeCapturer(std::vector<capture::RawMonitor> monitors);

  /// The colour (0xAARRGGBB) of pixel (x, y) of picture number `frame` (0 first) of `monitor`.
  static std::uint32_t pixel(std::uint32_t monitor, std::uint64_t frame, std::uint32_t x, std::uint32_t y);

  std::vector<capture::MonitorInfo> monitors() const override;
  Result<void> select_monitor(std::uint32_t index) override;
  Result<std::optional<capture::CapturedFrame>> grab(std::chrono::nanoseconds timeout) override;
  std::vector<capture::RawMonitor> raw_monitors() const override { return monitors_; }
  std::uint32_t current_monitor() const override { return current_; }

  std::uint64_t frames() const { return frame_; }

private:
  std::vector<capture::RawMonitor> monitors_;
  std::uint32_t current_ = 0;
  std::uint64_t frame_ = 0;
};

/// One call made on a recording part, e.g. {"key", {0x1E, 1, 1}} or {"text", {}, "é"}.
struct Call {
  std::string op;
  std::vector<std::int64_t> args;
  std::string text;
  friend bool operator==(const Call&, const Call&) = default;
};

/// Records every call; keeps held keys and buttons like the real injector.
class RecordingInjector final : public input::InputInjector {
public:
  /// Recorded as {"set_monitor_rect", {x, y, width, height}} and {"mouse_move", {x, y}}.
  Result<void> move_pointer(const input::PointerRect& rect, std::uint16_t x, std::uint16_t y) override;
  Result<void> button(input::MouseButton button, bool down) override;
  Result<void> wheel(std::int32_t dx, std::int32_t dy) override;
  Result<void> key(std::uint16_t scan, bool extended, bool down) override;
  Result<void> text(std::string_view text) override;
  void release_all() override;

  std::vector<Call> calls() const;
  /// Calls `release_all` let go of: {"key_up", {scan, extended}} and {"button_up", {button}}.
  std::vector<Call> released() const;

private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<Call> released_;
  std::vector<std::pair<std::uint16_t, bool>> keys_;
  std::vector<input::MouseButton> buttons_;
};

/// An in-memory clipboard with a change counter; `set_by_other_program` plays another program.
class RecordingClipboard final : public input::ClipboardAccess {
public:
  Result<std::optional<std::string>> get_text() override;
  Result<void> set_text(std::string_view text) override;
  std::uint32_t sequence_number() override;

  void set_by_other_program(std::optional<std::string> text);
  std::vector<std::string> writes() const;

private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::uint32_t sequence_ = 1;
  std::vector<std::string> writes_;
};

/// Privacy mode that only counts; `refuse` makes every start fail with "not supported on this
/// platform".
class RecordingPrivacyMode final : public input::PrivacyMode {
public:
  Result<std::unique_ptr<input::PrivacyGuard>> start() override;
  bool active() const override;
  int starts() const;
  void refuse(bool yes);

private:
  friend class FakeGuard;
  mutable std::mutex mutex_;
  int holders_ = 0;
  int starts_ = 0;
  bool refuse_ = false;
};

/// Counts restarts and locks; `fail_with` makes both fail with that text.
class RecordingSystemActions final : public input::SystemActions {
public:
  Result<void> restart() override;
  Result<void> lock() override;
  int restarts() const;
  int locks() const;
  void fail_with(std::optional<std::string> text);

private:
  mutable std::mutex mutex_;
  int restarts_ = 0;
  int locks_ = 0;
  std::optional<std::string> failure_;
};

/// A platform of stand-ins with the real H.264 encoder and decoder.
class FakePlatform final : public Platform {
public:
  /// Monitors of the fake desktop (one 640x360 "FAKE0" when empty).
  explicit FakePlatform(std::vector<capture::RawMonitor> monitors = {});

  Result<HostMedia> open_host_media() override;
  Result<std::unique_ptr<codec::VideoDecoder>> open_video_decoder() override;
  std::shared_ptr<input::ClipboardAccess> platform_clipboard() override { return clipboard; }
  std::unique_ptr<input::PrivacyGuard> start_privacy_guard(bool enabled) override;
  std::string os_name() const override { return "linux"; }
  std::string platform_device_name() const override { return "Fake PC"; }
  std::shared_ptr<input::SystemActions> system_actions() override { return actions; }
  std::shared_ptr<input::PrivacyControl> privacy_control() override { return control; }
  std::optional<std::string> lan_adapters() const override { return wake_address; }
  std::filesystem::path recordings_dir() const override;
  std::filesystem::path pictures_dir() const override;

  std::vector<capture::RawMonitor> monitors;
  /// What `lan_adapters` answers: this PC's wake-on-LAN address, none by default.
  std::optional<std::string> wake_address;
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<RecordingPrivacyMode> privacy = std::make_shared<RecordingPrivacyMode>();
  std::shared_ptr<input::PrivacyControl> control = input::new_privacy_control(privacy);
  std::shared_ptr<RecordingSystemActions> actions = std::make_shared<RecordingSystemActions>();
  /// When set, `open_host_media` fails with this text after "screen capture: ".
  std::optional<std::string> capture_failure;
};

}  // namespace tw::platform::testing
