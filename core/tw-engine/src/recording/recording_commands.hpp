#pragma once
/// The viewer's screenshots and recordings of a live session: a PNG of the next decoded picture,
/// a recording started with the host's consent and stopped again, and the MP4 export of a stored
/// recording. Each answers a value or the one text the page shows.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/session_tables.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/common/result.hpp"

namespace tw::codec {
struct DecodedFrame;
}
namespace tw::session {
struct SessionEvent;
}

namespace tw::engine {

class EngineParts;

inline constexpr std::string_view kNoPictureToSave = "no picture arrived to save";
inline constexpr std::string_view kAlreadyRecording = "this session is already being recorded";
inline constexpr std::string_view kRecordingLimitIsReached =
    "the recording storage limit is reached: delete old recordings or raise the limit in Settings";
inline constexpr std::string_view kRecordingNotAnswered = "the other PC did not answer the recording request";
inline constexpr std::string_view kRecordingNotAllowed =
    "this PC does not allow recording. Its owner can switch it on in Settings > Privacy";
inline constexpr std::string_view kNotRecording = "this session is not being recorded";

/// A screenshot looks for its picture this often, this many times (about 5 s in all).
inline constexpr std::chrono::milliseconds kPictureLookEvery{50};
inline constexpr int kPictureLooks = 100;
/// How long a record start waits for the host's consent.
inline constexpr std::chrono::seconds kRecordingAnswerLimit{6};

/// Writes an 8-bit RGBA PNG of a BGRA picture (alpha set to 255), replacing an existing file.
/// Fails with the file system's or the encoder's text.
Result<void> write_screenshot_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                  std::span<const std::uint8_t> bgra);

/// The frame forwarder's part, for every decoded picture: one atomic swap of `picture_wanted`,
/// and a copy into `picture_slot` (replacing one still there) only when it was set.
void keep_wanted_picture(ViewerEntry& entry, const std::shared_ptr<const common::Picture>& picture);

/// The session event loop's part: `RecordingChanged` {on: true} accepts and `Denied`
/// {feature: "recording"} refuses a waiting record start (once); other events leave it waiting.
void answer_recording_request(ViewerEntry& entry, const session::SessionEvent& event);

/// A job of the blocking pool that failed instead of answering: the runtime's description of it.
Error join_error_text(std::exception_ptr failure);

/// The path as the page receives it: text with U+FFFD for what is not UTF-8.
std::string path_text(const std::filesystem::path& path);

/// engine_screenshot: asks the session for its next picture (with a key frame request), looks for
/// it `kPictureLooks` times `kPictureLookEvery` apart on `time` (the steady clock when null), and
/// writes "Screenshot {unix seconds}.png" into the platform's pictures folder on the blocking
/// pool. The file's path; "no such session", "no picture arrived to save", or the file system's
/// or encoder's text.
boost::asio::awaitable<Result<std::string>> screenshot(std::shared_ptr<EngineParts> engine, std::string id,
                                                       std::shared_ptr<async::TimeSource> time = nullptr);

/// engine_record_start: checks that the session is not being recorded and that the recordings
/// are below the storage limit, asks the host (`SetRecording` {on: true}) and waits up to 6 s on
/// `time` for its consent, then opens the tap and the recording and starts the recorder thread,
/// and queues "recording" {on: true}. A start that fails once the host may have switched its
/// notice on tells it the recording is off again; so does one whose session was cleaned up
/// meanwhile, which answers "no such session" and leaves no tap or recorder behind.
boost::asio::awaitable<Result<void>> record_start(std::shared_ptr<EngineParts> engine, std::string id,
                                                  std::shared_ptr<async::TimeSource> time = nullptr);

/// engine_record_stop: takes the recorder's handle, closes the tap, tells the host, and answers
/// once the recorder has finished its file and queued its "recording" event.
boost::asio::awaitable<Result<void>> record_stop(std::shared_ptr<EngineParts> engine, std::string id);

/// recording_export: writes the recording as MP4 into the platform's recordings folder, as a job
/// of the blocking pool; the written file's path.
boost::asio::awaitable<Result<std::string>> recording_export(std::shared_ptr<EngineParts> engine, std::string id);

}  // namespace tw::engine
