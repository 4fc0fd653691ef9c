#pragma once
/// The engine: the one object behind every native command. This is everything the shell may call;
/// each operation answers a value or the one text the page shows. Every operation may be called
/// from any thread, the shell's main thread included; operations that wait are coroutines to run
/// on the engine's runtime. The engine's parts and flows are its own (core/tw-engine/src).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tw/common/json_value.hpp"
#include "tw/common/result.hpp"
#include "tw/engine/command_records.hpp"
#include "tw/engine/engine_options.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/recording_info.hpp"
#include "tw/engine/runtime.hpp"
#include "tw/engine/settings.hpp"
#include "tw/engine/transfer_info.hpp"
#include "tw/files/entry.hpp"

namespace tw::session {
class FrameSink;
struct InputEvent;
}  // namespace tw::session

namespace tw::engine {

class EngineParts;

/// What `Engine::identity` fails with while the service refuses the attached access token (it
/// answered the signaling upgrade with 401): a stale sign-in, which the front end renews. It holds
/// until a connection opens or another token is attached.
inline constexpr std::string_view kSignInRefused = "the Tarnwick service did not accept this sign-in";

class Engine final {
public:
  /// Creates the data folder, loads "config.json" (defaults when missing), sets `password_set`
  /// from the secure store, makes a one-time password, and starts the signaling loop and the
  /// command loop on `runtime`. Fails with the file system's text, "<path> is corrupt: <cause>"
  /// or the secure store's text; a failed start has started nothing and touched no file.
  static Result<std::shared_ptr<Engine>> start(EngineOptions options, RuntimeHandle runtime);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Account and identity

  /// engine_attach_account: keeps a client of the service address, the access token and the user
  /// id. Another user (or none before) drops the enrolment, its error and the signaling handle;
  /// the same user (a token refresh) keeps them. Fails, changing nothing, only when no HTTP
  /// client can be set up for the address.
  Result<void> attach_account(std::string_view api_base, std::string access_token, std::string user_id);
  /// engine_clear_account: forgets the account, the enrolment and the signaling handle and leaves
  /// every viewer session ("closed"). Hosted sessions go on.
  void clear_account();
  /// engine_identity: this PC as the front end shows it; fails with the last enrolment error
  /// while the device is not enrolled, and with `kSignInRefused` while the service refuses the
  /// attached access token.
  Result<OwnIdentity> identity() const;
  /// engine_rotate_otp: a new one-time password for every password check set up from now on.
  Result<std::string> rotate_one_time_password();
  /// Installs where decoded viewer pictures go (the shell's surface), replacing an earlier sink.
  void set_frame_sink(std::shared_ptr<session::FrameSink> sink);

  // ---- Settings

  /// config_get: a copy of the current settings.
  EngineConfig config() const;
  /// config_set: checks, saves and applies a partial change; on failure nothing changes.
  Result<EngineConfig> apply_config_patch(const json::Value& patch);
  /// config_set_password: stores a new permanent password (at least 12 characters); the hashing
  /// and the file writes run on the blocking pool.
  boost::asio::awaitable<Result<EngineConfig>> set_permanent_password(std::string password);

  // ---- Events

  /// engine_poll_events: every queued event, oldest first; the log is empty afterwards.
  std::vector<EngineEvent> poll_events();

  // ---- Viewer sessions

  /// engine_connect: starts connecting and returns at once with a 16-character request id; the
  /// outcome arrives as "session-started" or "connect-failed" with that id.
  Result<std::string> connect(ConnectArgs args);
  /// engine_disconnect: leaves a viewer session (`Bye`, then the close with "viewer left") and
  /// cleans it up with the reason "you disconnected". Never fails; an unknown id finds nothing.
  boost::asio::awaitable<void> disconnect(std::string id);
  /// engine_set_clipboard: switches a viewer session's clipboard exchange; "no such session".
  Result<void> set_clipboard(std::string_view id, bool on);
  /// One input event of the surface for a viewer session; dropped when there is no such session.
  void send_input(std::string_view id, session::InputEvent event);
  // The requests for the other PC of a viewer session: each answers once the request is queued,
  // never waiting for the other PC; "no such session", or the session's own text once it ended.
  /// engine_set_quality: `SetQuality` {preset as given, this PC's max_fps}.
  boost::asio::awaitable<Result<void>> set_quality(std::string id, std::string preset);
  /// engine_select_monitor: `SelectMonitor` {monitor}, unchecked here.
  boost::asio::awaitable<Result<void>> select_monitor(std::string id, std::uint32_t monitor);
  /// engine_restart_remote: `Restart`.
  boost::asio::awaitable<Result<void>> restart_remote(std::string id);
  /// engine_set_privacy: `SetPrivacy` {on}.
  boost::asio::awaitable<Result<void>> set_privacy(std::string id, bool on);
  /// engine_send_sas: always the text that Ctrl+Alt+Del needs the service on the other PC.
  static Result<void> send_sas(std::string_view id);
  /// engine_chat_send: the text trimmed of white space ("empty message", "that message is too
  /// long"), then to the viewer session `id`, else to the session hosted here under `id` ("the
  /// session has ended" once it takes no more), else "no such session"; once sent, "chat" {id,
  /// "me", text, now} is queued.
  boost::asio::awaitable<Result<void>> chat_send(std::string id, std::string text);

  // ---- Hosting

  /// engine_respond_incoming: answers a waiting request; "that request is no longer pending".
  Result<void> respond_incoming(std::string_view request, bool accept, Permissions permissions, bool remember);
  /// engine_end_host_session: ends a hosted session; false when there is no such session.
  bool end_host_session(std::string_view id);

  // ---- Wake-on-LAN

  /// engine_wake: sends the wake-on-LAN packet for an adapter address to every local broadcast
  /// address; the number of successful sends.
  Result<std::uint32_t> wake(std::string_view adapter_address);

  // ---- Files

  /// local_roots: the places of this PC to start browsing from.
  static std::vector<files::Entry> local_roots();
  /// local_list: one folder of this PC, at most 5000 entries, partial files hidden.
  static boost::asio::awaitable<Result<files::Listing>> local_list(std::string path);
  /// files_roots: the starting places of the other PC of viewer session `id`.
  boost::asio::awaitable<Result<std::vector<files::Entry>>> files_roots(std::string id);
  /// files_list: one folder of the other PC of viewer session `id`, as the other side listed it.
  boost::asio::awaitable<Result<files::Listing>> files_list(std::string id, std::string path);
  /// transfer_start: queues one transfer per file of `source` ("upload" or "download"; a folder
  /// expanded into its files, all of them or none); the ids in queue order.
  boost::asio::awaitable<Result<std::vector<std::uint64_t>>> transfer_start(std::string id, std::string direction,
                                                                            std::string source, std::string target,
                                                                            std::string conflict);

  // ---- Transfers

  void transfer_pause(std::uint64_t id);
  void transfer_resume(std::uint64_t id);
  void transfer_cancel(std::uint64_t id);
  /// transfers_clear: drops every finished, failed and cancelled transfer.
  void transfers_clear();
  std::vector<TransferInfo> transfers_list() const;

  // ---- Screenshots and recordings

  /// engine_screenshot: a PNG of the viewer session's next picture in the platform's pictures
  /// folder; its path.
  boost::asio::awaitable<Result<std::string>> screenshot(std::string id);
  /// engine_record_start: records viewer session `id` once its host consents.
  boost::asio::awaitable<Result<void>> record_start(std::string id);
  /// engine_record_stop: ends the session's recording once its file is finished.
  boost::asio::awaitable<Result<void>> record_stop(std::string id);
  /// recordings_list: the recordings, newest first.
  std::vector<RecordingInfo> list_recordings() const;
  /// recording_delete: "unknown recording".
  Result<void> delete_recording(std::string_view id);
  /// recording_export: writes the recording as MP4 into the platform's recordings folder, on the
  /// blocking pool, and returns the file's path.
  boost::asio::awaitable<Result<std::string>> export_recording(std::string id);
  /// The decrypted MP4 stream of a recording for playback (at most 768 MiB). Blocks.
  Result<std::vector<std::uint8_t>> load_recording(std::string_view id);

  // ---- Lifetime

  /// Ends every engine task and waits until they have ended; the engine does nothing afterwards.
  boost::asio::awaitable<void> shutdown();

private:
  explicit Engine(std::shared_ptr<EngineParts> parts);
  friend std::shared_ptr<EngineParts> parts_of(const Engine& engine);

  const std::shared_ptr<EngineParts> parts_;
};

}  // namespace tw::engine
