/*
 * Provides in-memory parts with which sessions can run and be inspected without a display. The
 * capturer paints each picture from the monitor, the frame number and the pixel's position, so a
 * test can compute what to expect. The recording parts guard their state with a mutex of their own
 * and return copies, so a test may look while a session is running. The platform gives every
 * session the same recorders but a capturer of its own, and uses the real H.264 codec.
 */
#include "tw/platform/testing/fakes.hpp"

#include <algorithm>

namespace tw::platform::testing {

// Starts on the first primary monitor, else on the first one listed. What is kept is the monitor's
// index field, not its position in the list.
FakeCapturer::FakeCapturer(std::vector<capture::RawMonitor> monitors) : monitors_(std::move(monitors)) {
  auto primary = std::find_if(monitors_.begin(), monitors_.end(), [](const auto& m) { return m.primary; });
  current_ = primary != monitors_.end() ? primary->index : (monitors_.empty() ? 0 : monitors_.front().index);
}

// The bar starts at 8 times the frame number and wraps to 0 at frame 512, whatever the monitor's
// width. Elsewhere red follows x, green follows y and blue the monitor: frame 0, monitor 1, pixel
// (300, 5) gives 0xFF2C0540, as 300 & 0xFF is 0x2C.
std::uint32_t FakeCapturer::pixel(std::uint32_t monitor, std::uint64_t frame, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t bar = static_cast<std::uint32_t>((frame * 8) % 4096);
  if (x >= bar && x < bar + 16) return 0xFFFFFFFFu;
  return 0xFF000000u | ((x & 0xFF) << 16) | ((y & 0xFF) << 8) | ((monitor * 64) & 0xFF);
}

std::vector<capture::MonitorInfo> FakeCapturer::monitors() const {
  std::vector<capture::MonitorInfo> out;
  for (const auto& m : monitors_) out.push_back(m.info());
  return out;
}

// An unknown index is refused before anything changes, so the earlier selection stays in force.
Result<void> FakeCapturer::select_monitor(std::uint32_t index) {
  if (std::none_of(monitors_.begin(), monitors_.end(), [&](const auto& m) { return m.index == index; })) {
    return std::unexpected(capture::CaptureError{capture::CaptureError::Kind::no_such_monitor, index}.to_error());
  }
  current_ = index;
  return {};
}

// Ignores the timeout and has a picture ready at once. It needs a non-empty monitor list: the
// constructor and `select_monitor` then keep `current_` on a listed monitor, which the lookup
// relies on.
Result<std::optional<capture::CapturedFrame>> FakeCapturer::grab(std::chrono::nanoseconds) {
  const auto& m = *std::find_if(monitors_.begin(), monitors_.end(), [&](const auto& r) { return r.index == current_; });
  capture::CapturedFrame f;
  f.width = m.width;
  f.height = m.height;
  // Four bytes per pixel without padding: a width of 320 gives a stride of 1280.
  f.stride = std::size_t(m.width) * 4;
  auto picture = std::make_shared<common::Picture>();
  picture->data.resize(f.stride * m.height);
  picture->width = m.width;
  picture->height = m.height;
  for (std::uint32_t y = 0; y < m.height; ++y) {
    for (std::uint32_t x = 0; x < m.width; ++x) {
      const std::uint32_t p = pixel(current_, frame_, x, y);
      std::uint8_t* o = picture->data.data() + y * f.stride + std::size_t(x) * 4;
      // Bytes go out as blue, green, red, alpha, so 0xFF2C0540 is stored as 40 05 2C FF.
      o[0] = p & 0xFF;
      o[1] = (p >> 8) & 0xFF;
      o[2] = (p >> 16) & 0xFF;
      o[3] = p >> 24;
    }
  }
  f.picture = std::move(picture);
  // Raised after painting, so the first picture is number 0. Selecting another monitor does not
  // restart the count.
  ++frame_;
  return std::optional<capture::CapturedFrame>(std::move(f));
}

Result<void> RecordingInjector::move_pointer(const input::PointerRect& rect, std::uint16_t x, std::uint16_t y) {
  std::lock_guard lock(mutex_);
  // Both entries are added under one lock, so no call from another thread can land between them.
  calls_.push_back({"set_monitor_rect", {rect.x, rect.y, rect.width, rect.height}, {}});
  calls_.push_back({"mouse_move", {x, y}, {}});
  return {};
}

Result<void> RecordingInjector::button(input::MouseButton button, bool down) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"button", {static_cast<int>(button), down}, {}});
  // Erasing first keeps a button pressed twice in the list once, and makes releasing one that is
  // not held harmless.
  std::erase(buttons_, button);
  if (down) buttons_.push_back(button);
  return {};
}

Result<void> RecordingInjector::wheel(std::int32_t dx, std::int32_t dy) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"wheel", {dx, dy}, {}});
  return {};
}

Result<void> RecordingInjector::key(std::uint16_t scan, bool extended, bool down) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"key", {scan, extended, down}, {}});
  // A key is held as scan code and extended flag together: the same scan code with the other flag
  // is a different key.
  std::erase(keys_, std::make_pair(scan, extended));
  if (down) keys_.emplace_back(scan, extended);
  return {};
}

Result<void> RecordingInjector::text(std::string_view text) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"text", {}, std::string(text)});
  return {};
}

void RecordingInjector::release_all() {
  std::lock_guard lock(mutex_);
  calls_.push_back({"release_all", {}, {}});
  // Keys come before buttons, each in the order they were last pressed. The lists are then
  // cleared, so a second `release_all` records its call but releases nothing more.
  for (auto [scan, extended] : keys_) released_.push_back({"key_up", {scan, extended}, {}});
  for (auto b : buttons_) released_.push_back({"button_up", {static_cast<int>(b)}, {}});
  keys_.clear();
  buttons_.clear();
}

std::vector<Call> RecordingInjector::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Call> RecordingInjector::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

Result<std::optional<std::string>> RecordingClipboard::get_text() {
  std::lock_guard lock(mutex_);
  return text_;
}

Result<void> RecordingClipboard::set_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_ = std::string(text);
  writes_.emplace_back(text);
  // The number rises even when the text is the same as before.
  ++sequence_;
  return {};
}

std::uint32_t RecordingClipboard::sequence_number() {
  std::lock_guard lock(mutex_);
  return sequence_;
}

// Changes the text and the sequence number but leaves `writes` alone, so a test can tell a
// session's own writes from foreign ones.
void RecordingClipboard::set_by_other_program(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  ++sequence_;
}

std::vector<std::string> RecordingClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

// One hold on the privacy mode, given up on destruction. `start` raises the count itself while it
// has the mutex, so the constructor must not lock it again. The mode must outlive its guards, as
// only a plain pointer is kept.
class FakeGuard final : public input::PrivacyGuard {
public:
  explicit FakeGuard(RecordingPrivacyMode* mode) : mode_(mode) {}
  ~FakeGuard() override {
    std::lock_guard lock(mode_->mutex_);
    --mode_->holders_;
  }

private:
  RecordingPrivacyMode* mode_;
};

Result<std::unique_ptr<input::PrivacyGuard>> RecordingPrivacyMode::start() {
  std::lock_guard lock(mutex_);
  // Counted before the refusal check, so `starts` includes refused attempts.
  ++starts_;
  if (refuse_) return fail("not supported on this platform");
  ++holders_;
  return std::make_unique<FakeGuard>(this);
}

bool RecordingPrivacyMode::active() const {
  std::lock_guard lock(mutex_);
  return holders_ > 0;
}

int RecordingPrivacyMode::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

void RecordingPrivacyMode::refuse(bool yes) {
  std::lock_guard lock(mutex_);
  refuse_ = yes;
}

Result<void> RecordingSystemActions::restart() {
  std::lock_guard lock(mutex_);
  // The request is counted even when it is then made to fail.
  ++restarts_;
  if (failure_) return fail(*failure_);
  return {};
}

Result<void> RecordingSystemActions::lock() {
  std::lock_guard lock(mutex_);
  ++locks_;
  if (failure_) return fail(*failure_);
  return {};
}

int RecordingSystemActions::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

int RecordingSystemActions::locks() const {
  std::lock_guard lock(mutex_);
  return locks_;
}

// Passing none makes both actions succeed again.
void RecordingSystemActions::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

FakePlatform::FakePlatform(std::vector<capture::RawMonitor> m) : monitors(std::move(m)) {
  // Ensures that capturers made from an unchanged list have a monitor to grab.
  if (monitors.empty()) monitors.push_back({"FAKE0", 0, 0, 0, 640, 360, true});
}

Result<HostMedia> FakePlatform::open_host_media() {
  if (capture_failure) return fail("screen capture: " + *capture_failure);
  HostMedia media;
  // The capturer gets a copy of the list, so later changes to `monitors` reach only media opened
  // afterwards. Its frames start again at 0.
  media.capturer = std::make_unique<FakeCapturer>(monitors);
  media.encoder = codec::new_h264_encoder();
  media.input = injector;
  media.clipboard = clipboard;
  return media;
}

Result<std::unique_ptr<codec::VideoDecoder>> FakePlatform::open_video_decoder() {
  auto decoder = codec::open_h264_decoder();
  if (!decoder) return fail("video decoder: codec: " + decoder.error().text());
  return std::move(*decoder);
}

std::unique_ptr<input::PrivacyGuard> FakePlatform::start_privacy_guard(bool enabled) {
  if (!enabled) return nullptr;
  auto guard = privacy->start();
  // A refused start becomes null, as on the real platform, but without a printed warning.
  return guard ? std::move(*guard) : nullptr;
}

std::filesystem::path FakePlatform::recordings_dir() const {
  return std::filesystem::temp_directory_path() / "tw-fake-recordings";
}

std::filesystem::path FakePlatform::pictures_dir() const {
  return std::filesystem::temp_directory_path() / "tw-fake-pictures";
}

}  // namespace tw::platform::testing
