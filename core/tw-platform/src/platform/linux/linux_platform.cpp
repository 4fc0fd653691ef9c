/*
 * Implements the platform interface for X11 by joining the capture, codec and input libraries. The
 * injector, clipboard, privacy mode and its control are made once in the constructor and handed to
 * every session, while capturers, encoders, decoders and system actions are made anew on each
 * call. Session guards and the shared control work on the same privacy mode object. Folder and
 * device name lookups keep no state.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tw/platform/platform.hpp"

namespace tw::platform {
namespace {

// None when the variable is unset; a variable set to nothing gives an empty string. The text is
// copied because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

class LinuxPlatform final : public Platform {
public:
  explicit LinuxPlatform(LinuxPlatformOptions options)
      : display_(std::move(options.display)),
        runner_(options.runner ? std::move(options.runner) : input::new_process_runner()),
        injector_(input::new_input_injector(display_)),
        clipboard_(input::new_clipboard(display_)),
        privacy_mode_(input::new_privacy_mode(display_)),
        privacy_control_(input::new_privacy_control(privacy_mode_)) {}

  Result<HostMedia> open_host_media() override {
    // NV12 is what the encoder takes: the capturer converts only what changed, straight from
    // the server's pixels.
    auto capturer =
        capture::open_screen_capturer({display_, capture::CaptureTier::automatic, common::PixelFormat::nv12});
    // The encoder is made only after the capturer opened, so a failure here leaves nothing half
    // built.
    if (!capturer) return std::unexpected(capturer.error().context("screen capture"));
    HostMedia media;
    media.capturer = std::move(*capturer);
    media.encoder = codec::new_h264_encoder();
    media.input = injector_;
    media.clipboard = clipboard_;
    return media;
  }

  Result<std::unique_ptr<codec::VideoDecoder>> open_video_decoder() override {
    auto decoder = codec::open_h264_decoder();
    // The error text is built by hand to carry both prefixes that callers see.
    if (!decoder) return fail("video decoder: codec: " + decoder.error().text());
    return std::move(*decoder);
  }

  std::shared_ptr<input::ClipboardAccess> platform_clipboard() override { return clipboard_; }

  std::unique_ptr<input::PrivacyGuard> start_privacy_guard(bool enabled) override {
    // Null stands for both "disabled" and "could not start", so a caller cannot tell them apart
    // from the result.
    if (!enabled) return nullptr;
    auto guard = privacy_mode_->start();
    if (!guard) {
      std::fprintf(stderr, "warning: privacy mode could not be enabled: %s\n", guard.error().text().c_str());
      return nullptr;
    }
    return std::move(*guard);
  }

  std::string os_name() const override { return "linux"; }

  std::string platform_device_name() const override {
    char name[256] = {0};
    // The last byte stays zero, so the name is terminated even if gethostname fills the rest of
    // the buffer.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Linux PC";
    return name;
  }

  std::shared_ptr<input::SystemActions> system_actions() override {
    return input::new_system_actions(runner_, input::default_system_commands(::geteuid() == 0));
  }

  std::shared_ptr<input::PrivacyControl> privacy_control() override { return privacy_control_; }

  std::optional<std::string> lan_adapters() const override { return own_wake_address(read_lan_adapters()); }

  std::filesystem::path recordings_dir() const override { return folder("VIDEOS", "Videos"); }
  std::filesystem::path pictures_dir() const override { return folder("PICTURES", "Pictures"); }

private:
  // With HOME=/home/a and no configured folder, "VIDEOS" gives a subfolder of /home/a/Videos.
  // Without HOME it is the temporary folder itself, with no subfolder.
  static std::filesystem::path folder(const std::string& kind, const std::string& fallback) {
    auto home = env("HOME");
    if (!home) return std::filesystem::temp_directory_path();
    return user_dir(*home, kind, fallback) / "Tarnwick";
  }

  // Members are initialized in the order declared here: the display name must come before the
  // parts built from it, and the privacy mode before its control.
  const std::string display_;
  std::shared_ptr<input::CommandRunner> runner_;
  std::shared_ptr<input::InputInjector> injector_;
  std::shared_ptr<input::ClipboardAccess> clipboard_;
  std::shared_ptr<input::PrivacyMode> privacy_mode_;
  std::shared_ptr<input::PrivacyControl> privacy_control_;
};

}  // namespace

std::shared_ptr<Platform> new_linux_platform(LinuxPlatformOptions options) {
  return std::make_shared<LinuxPlatform>(std::move(options));
}

}  // namespace tw::platform
