// Screenshots and recordings of a live viewer session in a real engine's table. The other PC is a
// real hosted session over loopback QUIC (the fake desktop through the real encoder), or, where
// it must stay silent, a host written by hand. A small pump plays the session's own loops: it
// hands each decoded picture and each host message to the engine's hooks.

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "engine/engine_parts.hpp"
#include "ffprobe.hpp"
#include "recording/recording_commands.hpp"
#include "tw/common/json.hpp"
#include "tw/common/testing/temp_dir.hpp"
#include "tw/control_plane/ticket_issuer.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "tw/proto/ticket.hpp"
#include "tw/session/host.hpp"
#include "tw/session/testing/raw_host.hpp"
#include "tw/session/viewer.hpp"
#include "tw/transport/testing/quic_pair.hpp"
#include "viewing/viewing.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::TempDir;
using session::ViewerMsg;
using testing::probe;

const std::string kId = "5d4c3b2a-1f0e-4d9c-8b7a-695847362514";

/// A hosted session of the fake desktop and a real viewer session against it, on a thread of
/// their own, with the viewer's entry as the engine keeps it.
class LivePair {
public:
  // Waits until both ends are connected and the viewer session has started on the other thread. A
  // failed start fails the expectation but leaves the object whole, so the destructor has to cope
  // with an entry without a session.
  explicit LivePair(bool allow_recording) : allow_recording_(allow_recording) {
    entry->peer_name = "Office PC";
    entry->peer_id = "123456789";
    auto started = asio::co_spawn(io_, start(), asio::use_future);
    EXPECT_TRUE(started.get());
  }
  ~LivePair() {
    // The leave runs on the io thread, where the session lives, and is waited for at most 5 s so
    // that a stuck session cannot hang the test run.
    if (entry->session) {
      auto leave = asio::co_spawn(io_, session::viewer_leave(entry->session), asio::use_future);
      leave.wait_for(5s);
    }
    // The hosted session ends before anything it uses goes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!host_ended_.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(host_ended_.load());
    // The entry is shared and may outlive this object, so its session is dropped here while io_
    // still exists. Only then may the context stop and the thread be joined, all before the
    // members are destroyed.
    entry->session.reset();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  /// What the host told its user about the recording, in order.
  std::vector<bool> host_notices() {
    // The host's callback adds to the list on the io thread, so it is copied out under the lock.
    std::lock_guard lock(mutex_);
    return notices_;
  }
  /// Waits until the host's notices are `want` (at most 5 s).
  std::vector<bool> host_notices_become(const std::vector<bool>& want) {
    // Polls because the host's notice follows the viewer's message over the connection. The last
    // list seen is returned even when time runs out, so a failed comparison shows what did arrive.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (host_notices() != want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return host_notices();
  }
  /// Waits until the viewer has decoded `n` more pictures (at most 10 s).
  bool pictures_pass(std::uint64_t n) {
    // Counts from the moment of the call, so pictures decoded earlier do not count towards n.
    const auto until = pictures_.load() + n;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pictures_.load() < until && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return pictures_.load() >= until;
  }

  std::shared_ptr<ViewerEntry> entry = std::make_shared<ViewerEntry>();

private:
  asio::awaitable<bool> start() {
    // Each end is given its own key and the public key it must find at the other.
    pair_ =
        transport::testing::make_pair(io_, host_key_, viewer_key_, viewer_key_.public_key(), host_key_.public_key());
    auto connecting = transport::testing::connect(*pair_);
    auto conns = co_await std::move(connecting);
    if (!conns.first || !conns.second) co_return false;
    // The host gets the keys of the same issuer that signs the viewer's ticket below, and the same
    // session id; without both it would not admit the viewer.
    auto config = session::default_host_config(kId, proto::device_fingerprint(host_key_.public_key()), cp_.keys());
    config.allow_recording = allow_recording_;
    config.on_recording = [this](bool on) {
      std::lock_guard lock(mutex_);
      notices_.push_back(on);
    };
    // The completion handler runs however the session ends, by result or exception. The destructor
    // waits for this flag because the session uses platform_, the connection and the callback's
    // this.
    asio::co_spawn(io_, session::host_session(std::move(config), conns.first, platform_.open_host_media().value()),
                   [this](std::exception_ptr, auto) { host_ended_.store(true); });

    auto [frame_tx, frames] = async::make_channel<session::ViewerFrame>(session::kFrameChannelSize);
    auto [event_tx, events] = async::make_channel<session::SessionEvent>(session::kEventChannelSize);
    session::ViewerConfig vc;
    vc.ticket = cp_.issue(
        control_plane::TicketIssuer::claims_for(kId, viewer_key_.public_key(), host_key_.public_key(), "t-1"));
    vc.session_id = kId;
    auto started = co_await session::ViewerSession::start(conns.second, vc, codec::open_h264_decoder().value(),
                                                          std::move(frame_tx), std::move(event_tx));
    if (!started) co_return false;
    entry->session = *started;
    // Both pumps run detached and end when the session closes its channels. They have to be
    // running for a command to get its picture or the host's answer.
    asio::co_spawn(io_, pump_pictures(std::move(frames)), asio::detached);
    asio::co_spawn(io_, pump_events(std::move(events)), asio::detached);
    co_return true;
  }

  asio::awaitable<void> pump_pictures(async::Receiver<session::ViewerFrame> frames) {
    for (;;) {
      auto frame = co_await frames.recv();
      if (!frame) co_return;
      // The picture is offered to a waiting screenshot before it is counted, so once pictures_pass
      // returns, the pictures it counted have been through the hook.
      keep_wanted_picture(*entry, frame->picture);
      ++pictures_;
    }
  }
  asio::awaitable<void> pump_events(async::Receiver<session::SessionEvent> events) {
    for (;;) {
      auto event = co_await events.recv();
      if (!event) co_return;
      // Passes each event on, and the host's consent or refusal is what a waiting record_start
      // picks up.
      answer_recording_request(*entry, *event);
    }
  }

  const bool allow_recording_;
  asio::io_context io_;
  // Keeps run() from returning while there is nothing to do, as at the start, when the thread runs
  // before any work is posted.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  // Starts while the members below are still being built. That holds because the first work is
  // posted in the constructor's body, when all of them exist.
  std::thread thread_{[this] { io_.run(); }};
  crypto::SigningKey host_key_ = crypto::SigningKey::generate().value();
  crypto::SigningKey viewer_key_ = crypto::SigningKey::generate().value();
  control_plane::TicketIssuer cp_ = control_plane::TicketIssuer::generate();
  platform::testing::FakePlatform platform_;
  std::unique_ptr<transport::testing::Pair> pair_;
  std::mutex mutex_;
  std::vector<bool> notices_;
  // Written on the io thread and read by the test's thread, as is the flag below.
  std::atomic<std::uint64_t> pictures_{0};
  std::atomic<bool> host_ended_{false};
};

/// An RGBA picture read back from a PNG file.
struct ReadPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::string error;
};

// Reads the file as RGBA whatever its format, and reports a failure in the error field, which
// stays empty on success.
ReadPng read_png(const fs::path& path) {
  ReadPng out;
  png_image image{};
  // libpng's simplified interface needs a zeroed structure with its version set before the first
  // call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    out.error = image.message;
    return out;
  }
  // After the header is read this field tells the file's own format. It has to be compared before
  // the next line replaces it with the format wanted, or the check would pass for each file.
  const bool rgba8 = image.format == PNG_FORMAT_RGBA;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) out.error = image.message;
  if (!rgba8) out.error = "not an 8-bit RGBA file";
  out.width = image.width;
  out.height = image.height;
  return out;
}

// Gives success a text of its own, so one comparison covers both outcomes and a failure prints the
// actual error.
std::string text_of(const Result<void>& r) { return r ? "(success)" : r.error().text(); }
template <class T>
std::string text_of(const Result<T>& r) {
  return r ? "(success)" : r.error().text();
}

class RecordingCommands : public ::testing::Test {
protected:
  // Starts a real engine on a temporary folder with signaling off, so no service is contacted. If
  // the start fails, engine_ stays null and the destructor skips the shutdown.
  RecordingCommands() {
    EngineOptions o;
    o.data_dir = dir_ / "data";
    o.version = "0.9.0";
    o.secure_store = *crypto::open_secure_store(dir_ / "secure");
    o.platform = platform_;
    o.signaling.enabled = false;
    auto e = EngineParts::start(std::move(o), runtime_.handle());
    EXPECT_TRUE(e) << e.error().text();
    if (e) engine_ = *e;
  }
  ~RecordingCommands() override {
    // The shutdown has to run on the runtime, so it happens here, before the members are
    // destroyed.
    if (engine_) run(engine_->shutdown());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test's thread while the runtime's threads do the work. A task that has not ended
    // after 120 s throws, so the test fails instead of hanging.
    auto done = asio::co_spawn(runtime_.handle().executor, std::move(task), asio::use_future);
    if (done.wait_for(120s) != std::future_status::ready) throw std::runtime_error("the task did not end");
    return done.get();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // Unlike run, returns at once, for tests that must move time or send an answer while the task
    // is waiting.
    return asio::co_spawn(runtime_.handle().executor, std::move(task), asio::use_future);
  }

  /// The entry in the engine's table until the returned guard ends, which must come before the
  /// end of the session's owner.
  [[nodiscard]] std::shared_ptr<void> add(std::shared_ptr<ViewerEntry> entry) {
    engine_->viewer_sessions().with([&](EngineParts::ViewerSessionTable& t) { t[kId] = entry; });
    // A shared_ptr calls its deleter even for a null pointer, so this serves as a scope guard. It
    // holds the engine too, and a guard declared after the LivePair goes first, taking the entry
    // out of the table before the session ends.
    return std::shared_ptr<void>(nullptr, [engine = engine_](void*) {
      engine->viewer_sessions().with([](EngineParts::ViewerSessionTable& t) { t.erase(kId); });
    });
  }

  /// Moves virtual time on by `step` once a task sleeps on it, `times` times.
  static void advance(async::VirtualTime& time, std::chrono::milliseconds step, int times) {
    // Time moved before the task sleeps would be lost, since the sleep would then count from the
    // later time. Hence the wait for a sleeper before each step, and the check that there is
    // exactly one.
    for (int i = 0; i < times; ++i) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (time.sleepers() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(time.sleepers(), 1u) << "look " << i;
      time.advance(step);
    }
  }

  std::vector<event::Recording> recording_events() {
    std::vector<event::Recording> out;
    // Polling takes the events out of the engine, so each call returns only what came since the
    // last one. Events of other kinds are dropped.
    for (auto& e : engine_->poll_events())
      if (auto* r = std::get_if<event::Recording>(&e.value)) out.push_back(*r);
    return out;
  }

  fs::path recordings() const { return dir_ / "data" / "recordings"; }

  TempDir dir_{"tw-recording-commands"};
  // The blocking pool's two threads are the number PoolHold is given further down; with more, one
  // would stay free and the file would be made.
  Runtime runtime_{2, 2};
  std::shared_ptr<platform::testing::FakePlatform> platform_ = std::make_shared<platform::testing::FakePlatform>();
  // Declared last and so released first, while the runtime, platform and folder it was started
  // with still exist.
  std::shared_ptr<EngineParts> engine_;
};

TEST_F(RecordingCommands, AScreenshotIsAPngOfTheHostsPicture) {
  LivePair live(false);
  auto listed = add(live.entry);
  ASSERT_TRUE(live.pictures_pass(1));
  const auto before = std::chrono::system_clock::now();
  auto path = run(screenshot(engine_, kId));
  ASSERT_TRUE(path) << path.error().text();
  const fs::path file(*path);
  EXPECT_EQ(file.parent_path(), platform_->pictures_dir());
  const std::string name = file.filename().string();
  ASSERT_TRUE(name.starts_with("Screenshot ") && name.ends_with(".png")) << name;
  // The prefix has 11 characters and the ending 4, so the number between them is the name's length
  // less 15: a name of 25 characters has 10 digits.
  const auto seconds = std::stoll(name.substr(11, name.size() - 15));
  EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  // Once the picture is taken, the request and the slot must both be clear, or the session would
  // go on keeping pictures for nobody.
  EXPECT_FALSE(live.entry->picture_wanted.load());
  EXPECT_FALSE(live.entry->picture_slot.get());

  // The fake desktop: red follows x, green follows y, blue 0, under a moving white bar. The codec
  // loses a little, so each pixel is checked within a margin, the bar's columns apart.
  const ReadPng png = read_png(file);
  // Removed as soon as it is read, since it lies in the platform's pictures folder and not in the
  // test's own; the checks work on the copy in memory.
  fs::remove(file);
  ASSERT_EQ(png.error, "");
  ASSERT_EQ(png.width, 640u);
  ASSERT_EQ(png.height, 360u);
  // One pixel in each 16 by 16 block is looked at: 23 rows of 40, or 920 in all. White ones are
  // left out as the bar, and more than 800 must remain, so a mostly white picture cannot pass.
  int matched = 0, checked = 0;
  for (std::uint32_t y = 4; y < 360; y += 16) {
    for (std::uint32_t x = 4; x < 640; x += 16) {
      const std::uint8_t* p = &png.rgba[(std::size_t(y) * 640 + x) * 4];
      EXPECT_EQ(p[3], 255);
      const bool white = p[0] > 200 && p[1] > 200 && p[2] > 200;
      if (white) continue;
      ++checked;
      const auto near = [](int got, int want) { return std::abs(got - want) <= 12; };
      // The colours repeat every 256 pixels, so at x = 260 red should be near 4.
      if (near(p[0], int(x & 0xFF)) && near(p[1], int(y & 0xFF)) && near(p[2], 0)) ++matched;
    }
  }
  EXPECT_GT(checked, 800);
  // Whole numbers avoid a division: with 900 pixels checked, at least 873 have to match.
  EXPECT_GE(matched * 100, checked * 97) << matched << " of " << checked;
}

TEST_F(RecordingCommands, AScreenshotWithoutPicturesGivesUpAfterItsLooks) {
  session::testing::RawHostSession silent(kId);  // admits the viewer, then never sends a picture
  ASSERT_TRUE(silent.start());
  auto entry = std::make_shared<ViewerEntry>();
  entry->session = silent.viewer;
  auto listed = add(entry);
  auto time = std::make_shared<async::VirtualTime>();
  auto shot = spawn(screenshot(engine_, kId, time));
  // The command looks 100 times, 50 ms apart, so it gives up after 5 s of virtual time. After 99
  // steps it must still be waiting, and the next one ends it.
  advance(*time, 50ms, 99);
  EXPECT_EQ(shot.wait_for(50ms), std::future_status::timeout) << "the 100th look is still to come";
  advance(*time, 50ms, 1);
  EXPECT_EQ(text_of(shot.get()), "no picture arrived to save");
  EXPECT_TRUE(entry->picture_wanted.load()) << "the next picture is still wanted";
  // The missing picture is asked for with one key frame request, not with one for each look.
  EXPECT_EQ(silent.requests(1), std::vector<ViewerMsg>{{ViewerMsg::RequestKeyframe{}}});
}

TEST_F(RecordingCommands, RecordingWithConsentUntilStoppedThenExported) {
  LivePair live(true);
  auto listed = add(live.entry);
  ASSERT_EQ(text_of(run(record_start(engine_, kId))), "(success)");
  // No waiting is needed here: the start succeeds only after the host has answered, and the host
  // notes the recording before that.
  EXPECT_EQ(live.host_notices(), std::vector<bool>{true});
  auto started = recording_events();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (event::Recording{kId, true, std::nullopt, std::nullopt}));
  // A second start is refused while the first goes on, and the recording below is not disturbed by
  // it.
  EXPECT_EQ(text_of(run(record_start(engine_, kId))), "this session is already being recorded");

  ASSERT_TRUE(live.pictures_pass(45));
  ASSERT_EQ(text_of(run(record_stop(engine_, kId))), "(success)");
  // The recorder's last word is queued before the stop answers.
  auto stopped = recording_events();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].id, kId);
  EXPECT_FALSE(stopped[0].on);
  EXPECT_EQ(stopped[0].reason, std::nullopt);
  ASSERT_TRUE(stopped[0].recording.has_value());
  const RecordingInfo info = *stopped[0].recording;
  EXPECT_TRUE(info.complete);
  EXPECT_EQ(info.peer_name, "Office PC");
  EXPECT_EQ(info.peer_id, "123456789");
  EXPECT_EQ(info.width, 640u);
  EXPECT_EQ(info.height, 360u);
  EXPECT_GE(info.duration_ms, 1000u);
  // The host hears of the stop over the connection, perhaps after the command has returned, so
  // this one is waited for.
  EXPECT_EQ(live.host_notices_become({true, false}), (std::vector<bool>{true, false}));
  EXPECT_EQ(text_of(run(record_stop(engine_, kId))), "this session is not being recorded");

  auto exported = run(recording_export(engine_, info.id));
  ASSERT_TRUE(exported) << exported.error().text();
  const fs::path mp4(*exported);
  // The export's name is made from the peer's name and the recording's start time.
  EXPECT_EQ(mp4, platform_->recordings_dir() / ("Tarnwick Office PC " + std::to_string(info.started) + ".mp4"));
  auto p = probe(mp4);
  fs::remove(mp4);
  EXPECT_EQ(p["codec_name"], "h264");
  EXPECT_EQ(p["width"], "640");
  EXPECT_EQ(p["height"], "360");
  EXPECT_NE(p["format_name"].find("mp4"), std::string::npos);
  // Looking up a value ffprobe did not print gives an empty string, on which stoi would throw; a
  // zero fails the expectation instead. The same holds for the duration below.
  EXPECT_GE(std::stoi(p["nb_read_frames"].empty() ? "0" : p["nb_read_frames"]), 30);
  EXPECT_NEAR(std::stod(p["duration"].empty() ? "0" : p["duration"]), info.duration_ms / 1000.0, 0.1);

  // Recording again after a stop works.
  ASSERT_EQ(text_of(run(record_start(engine_, kId))), "(success)");
  ASSERT_EQ(text_of(run(record_stop(engine_, kId))), "(success)");
}

TEST_F(RecordingCommands, RefusedAndUnansweredRequestsLeaveNothing) {
  {
    // A refusal must leave neither a recorder in the slot nor a notice at the host.
    LivePair live(false);  // the host's settings do not allow recording
    auto listed = add(live.entry);
    EXPECT_EQ(text_of(run(record_start(engine_, kId))),
              "this PC does not allow recording. Its owner can switch it on in Settings > Privacy");
    EXPECT_FALSE(live.entry->recorder_handle.recording());
    EXPECT_TRUE(live.host_notices().empty());
  }
  {
    session::testing::RawHostSession silent(kId);  // never answers
    ASSERT_TRUE(silent.start());
    auto entry = std::make_shared<ViewerEntry>();
    entry->session = silent.viewer;
    auto listed = add(entry);
    auto time = std::make_shared<async::VirtualTime>();
    auto start = spawn(record_start(engine_, kId, time));
    // The answer is awaited for 6000 ms: at 5999 the start is still pending, and one more
    // millisecond ends it.
    advance(*time, 5999ms, 1);
    EXPECT_EQ(start.wait_for(50ms), std::future_status::timeout);
    // Moved directly, since the task is still in the sleep that the helper already waited for.
    time->advance(1ms);
    EXPECT_EQ(text_of(start.get()), "the other PC did not answer the recording request");
    EXPECT_FALSE(entry->recording_answer.get()) << "a late answer finds nobody waiting";
    // A consent on its way when the wait ended is withdrawn at once.
    EXPECT_EQ(silent.requests(2),
              (std::vector<ViewerMsg>{{ViewerMsg::SetRecording{true}}, {ViewerMsg::SetRecording{false}}}));
  }
  EXPECT_TRUE(recording_events().empty());
  // Either outcome will do: the folder may not have been made at all, as neither request got as
  // far as a file.
  EXPECT_TRUE(!fs::exists(recordings()) || fs::is_empty(recordings()));
}

TEST_F(RecordingCommands, AStartThatFailsAfterConsentTurnsTheHostsNoticeOff) {
  LivePair live(true);
  auto listed = add(live.entry);
  fs::create_directories(dir_ / "data");
  // A plain file at this path makes creating the folder fail, and this comes to light only after
  // the host has agreed. So the start has to take back a consent already given.
  std::ofstream(recordings()) << "a file where the folder belongs";
  const std::string failed = text_of(run(record_start(engine_, kId)));
  EXPECT_NE(failed, "(success)");
  EXPECT_EQ(live.host_notices_become({true, false}), (std::vector<bool>{true, false}));
  EXPECT_FALSE(live.entry->recorder_handle.recording());
  EXPECT_TRUE(recording_events().empty());
  // The cause gone, the next start records.
  fs::remove(recordings());
  EXPECT_EQ(text_of(run(record_start(engine_, kId))), "(success)");
  EXPECT_EQ(text_of(run(record_stop(engine_, kId))), "(success)");
}

/// Holds every thread of a blocking pool until released or destroyed.
class PoolHold {
public:
  // Posts one blocking task for each thread and returns only when all of them are inside, so work
  // posted afterwards has to queue.
  PoolHold(async::BlockingPool& pool, int threads) {
    for (int i = 0; i < threads; ++i) {
      pool.post([this] {
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        // Waiting gives up the lock, which lets the next task enter and be counted.
        changed_.wait(lock, [&] { return !held_; });
      });
    }
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return holding_ == threads; }));
  }
  // Leaving the scope frees the pool even when an assertion returns early, so a failed test does
  // not leave the engine's threads stuck.
  ~PoolHold() { release(); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  int holding_ = 0;
};

// A session cleaned up while its start is under way, after the host was asked and before the
// recorder runs, is not recorded: the start says so, withdraws the host's notice and leaves no
// recorder running on the dead session. Cleaned up before the consent, it opens no tap at all.
TEST_F(RecordingCommands, ASessionCleanedUpDuringItsStartIsNotRecorded) {
  using session::SessionEvent;
  const ViewerMsg on{ViewerMsg::SetRecording{true}};
  const ViewerMsg off{ViewerMsg::SetRecording{false}};
  const ViewerMsg key{ViewerMsg::RequestKeyframe{}};
  // host_hears lists what the host must receive in order. The key frame request goes out when the
  // tap is opened, so its absence in the first row shows that no tap was opened.
  struct Case {
    const char* when;
    bool before_consent;
    std::vector<ViewerMsg> host_hears;
  };
  const Case cases[] = {
      {"before the consent", true, {on, off}},
      {"while the file is made", false, {on, key, off}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    session::testing::RawHostSession host(kId);
    ASSERT_TRUE(host.start());
    auto entry = std::make_shared<ViewerEntry>();
    entry->session = host.viewer;
    auto listed = add(entry);
    auto time = std::make_shared<async::VirtualTime>();  // never moved: the consent is awaited
    auto start = spawn(record_start(engine_, kId, time));
    // The request has reached the host, so the start is now waiting for the answer and the
    // clean-up falls in the middle of it.
    ASSERT_EQ(host.requests(1), std::vector<ViewerMsg>{on});
    const SessionEvent consent{SessionEvent::RecordingChanged{true}};
    if (c.before_consent) {
      // The session goes first and the consent comes after it, so the start wakes up with an
      // agreement for a session that has left the table.
      run(cleanup_session(engine_, kId, "closed", entry));
      answer_recording_request(*entry, consent);
    } else {
      // The recording's file is made on the blocking pool: held there, the start waits with its
      // tap open (its key frame request is out) while the session is cleaned up.
      PoolHold hold(*engine_->runtime().blocking, 2);
      answer_recording_request(*entry, consent);
      // The key frame request proves that the start has got past the consent and stands at the
      // held pool. Cleaning up any earlier would test the first row again.
      ASSERT_EQ(host.requests(2), (std::vector<ViewerMsg>{on, key}));
      // Runs while the pool is still held; the hold ends with this block, so the file can be made
      // only after the session is gone.
      run(cleanup_session(engine_, kId, "closed", entry));
    }
    ASSERT_EQ(start.wait_for(20s), std::future_status::ready) << "the start never ended";
    EXPECT_EQ(text_of(start.get()), "no such session");
    EXPECT_FALSE(entry->recorder_handle.recording());
    EXPECT_EQ(host.requests(c.host_hears.size()), c.host_hears);
    EXPECT_EQ(text_of(run(record_stop(engine_, kId))), "no such session");
    if (c.before_consent) EXPECT_TRUE(!fs::exists(recordings()) || fs::is_empty(recordings()));
  }
}

// The limit is tested before the host is asked, and the host here always refuses. Its refusal
// therefore shows that a row got past the limit.
TEST_F(RecordingCommands, TheStorageLimitIsCheckedBeforeAsking) {
  struct Row {
    std::uint32_t quota_mb;
    std::uint64_t used;
    std::string answer;
  };
  const std::string refused_by_host =
      "this PC does not allow recording. Its owner can switch it on in Settings > Privacy";
  // 100 MB counts as 100 times 1,048,576, or 104,857,600 bytes. Exactly that much is already too
  // much, and one byte less is not.
  const Row rows[] = {
      {100, 104'857'600,
       "the recording storage limit is reached: delete old recordings or raise the limit in Settings"},
      {100, 104'857'599, refused_by_host},
      {0, 5'000'000, refused_by_host},  // no limit
  };
  LivePair live(false);
  auto listed = add(live.entry);
  fs::create_directories(recordings());
  for (const auto& r : rows) {
    ASSERT_TRUE(
        engine_->apply_config_patch(*json::parse("{\"recording_quota_mb\":" + std::to_string(r.quota_mb) + "}")));
    const fs::path taken = recordings() / "1-00000000.twrec";  // sparse: its size is what counts
    // Creates the file, or empties the one from the row before, because resize_file needs an
    // existing file.
    std::ofstream{taken};
    fs::resize_file(taken, r.used);
    EXPECT_EQ(text_of(run(record_start(engine_, kId))), r.answer) << r.quota_mb << " MB, " << r.used << " bytes";
  }
}

// The export's id has the form of a real one, so it is refused because no such recording exists.
// None of the four commands may leave an event behind.
TEST_F(RecordingCommands, TextsForUnknownIds) {
  EXPECT_EQ(text_of(run(screenshot(engine_, "nope"))), "no such session");
  EXPECT_EQ(text_of(run(record_start(engine_, "nope"))), "no such session");
  EXPECT_EQ(text_of(run(record_stop(engine_, "nope"))), "no such session");
  EXPECT_EQ(text_of(run(recording_export(engine_, "1700000000-00000000"))), "unknown recording");
  EXPECT_TRUE(engine_->poll_events().empty());
}

}  // namespace
}  // namespace tw::engine
