#pragma once
/// The one seam between sessions and the operating system's media, input and desktop services.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw/capture/capturer.hpp"
#include "tw/codec/decoder.hpp"
#include "tw/codec/encoder.hpp"
#include "tw/common/result.hpp"
#include "tw/input/clipboard.hpp"
#include "tw/input/input_injector.hpp"
#include "tw/input/privacy.hpp"
#include "tw/input/system_actions.hpp"

namespace tw::platform {

/// Sound to send to the viewer; no platform offers it yet.
class AudioSource {
public:
  virtual ~AudioSource() = default;
  /// Samples read within `timeout`; empty when none arrived.
  virtual Result<std::vector<float>> read(std::chrono::milliseconds timeout) = 0;
};

class AudioEncoder {
public:
  virtual ~AudioEncoder() = default;
  /// One packet for one read.
  virtual Result<std::vector<std::uint8_t>> encode(std::span<const float> samples) = 0;
};

struct AudioPair {
  std::unique_ptr<AudioSource> source;
  std::unique_ptr<AudioEncoder> encoder;
};

/// What one hosted session captures, encodes and controls with.
struct HostMedia {
  std::unique_ptr<capture::Capturer> capturer;        ///< owned by the session
  std::unique_ptr<codec::VideoEncoder> encoder;       ///< unconfigured
  std::shared_ptr<input::InputInjector> input;        ///< shared by every session
  std::shared_ptr<input::ClipboardAccess> clipboard;  ///< shared by every session
  std::optional<AudioPair> audio;                     ///< none: the host never starts audio
};

class Platform {
public:
  virtual ~Platform() = default;

  /// A new capturer and encoder with the shared injector and clipboard. Failures read
  /// "screen capture: " and the capturer's error.
  virtual Result<HostMedia> open_host_media() = 0;
  /// A new decoder; failures read "video decoder: codec: " and the codec's error.
  virtual Result<std::unique_ptr<codec::VideoDecoder>> open_video_decoder() = 0;
  virtual std::shared_ptr<input::ClipboardAccess> platform_clipboard() = 0;
  /// With `enabled`, a guard of privacy mode owned by the caller; none when disabled or when
  /// privacy mode cannot start (a warning is printed, the failure goes no further).
  virtual std::unique_ptr<input::PrivacyGuard> start_privacy_guard(bool enabled) = 0;
  virtual std::string os_name() const = 0;
  virtual std::string platform_device_name() const = 0;
  /// A new object on every call.
  virtual std::shared_ptr<input::SystemActions> system_actions() = 0;
  virtual std::shared_ptr<input::PrivacyControl> privacy_control() = 0;
  /// This PC's wake-on-LAN hardware address ("aa:bb:cc:dd:ee:ff"), none without one.
  virtual std::optional<std::string> lan_adapters() const = 0;
  /// Default folders for recordings and screenshots; neither is created or checked.
  virtual std::filesystem::path recordings_dir() const = 0;
  virtual std::filesystem::path pictures_dir() const = 0;
};

struct LinuxPlatformOptions {
  std::string display;  ///< X display name; empty means $DISPLAY
  /// Runs the restart and lock programs; the system's process runner when empty.
  std::shared_ptr<input::CommandRunner> runner;
};

/// The X11 platform. Cannot fail: X connections are made when first needed.
std::shared_ptr<Platform> new_linux_platform(LinuxPlatformOptions options = {});

/// One network adapter as the wake-on-LAN address is chosen from it.
struct LanAdapter {
  enum class Kind { ethernet, wireless, other };
  std::string name;
  Kind kind = Kind::other;
  bool up = false;
  bool has_gateway = false;
  std::vector<std::uint8_t> physical_address;
  friend bool operator==(const LanAdapter&, const LanAdapter&) = default;
};

/// The first adapter of the list that is Ethernet or 802.11, up, with a gateway and a 6-byte
/// address, written as lower-case "aa:bb:cc:dd:ee:ff"; none without one.
std::optional<std::string> own_wake_address(std::span<const LanAdapter> adapters);

/// This PC's adapters by interface index, read from `root`/sys/class/net (type 1 is Ethernet
/// framing, a "wireless" folder marks 802.11) and the IPv4 and IPv6 routes under `root`/proc/net.
std::vector<LanAdapter> read_lan_adapters(const std::filesystem::path& root = "/");

/// `$XDG_{kind}_DIR` from the user's user-dirs.dirs under `home`, else `home`/`fallback`.
std::filesystem::path user_dir(const std::filesystem::path& home, const std::string& kind, const std::string& fallback);

}  // namespace tw::platform
