#pragma once
// The engine's parts and the bodies of its operations, for the engine's own flows and tests: the
// device's settings, the one-time password, the signed-in account and this device's enrolment,
// the tables of waiting requests and live sessions, the frame sink, the event log and the
// transfer table. Each part sits behind a lock of its own, held only to copy, replace or look up
// its value. The shell reaches the engine through `Engine` (tw/engine/engine.hpp) alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control_plane/account.hpp"
#include "control_plane/signaling.hpp"
#include "engine/locked.hpp"
#include "engine/session_tables.hpp"
#include "engine/wake_up_signal.hpp"
#include "events/event_log.hpp"
#include "paths/relays.hpp"
#include "recording/recording.hpp"
#include "settings/settings_store.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/common/json_value.hpp"
#include "tw/common/result.hpp"
#include "tw/engine/command_records.hpp"
#include "tw/engine/engine.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/recording_info.hpp"
#include "tw/engine/runtime.hpp"
#include "tw/engine/transfer_info.hpp"
#include "tw/files/entry.hpp"

namespace tw::crypto {
class LoginLimiter;
class SecureStore;
}  // namespace tw::crypto
namespace tw::platform {
class Platform;
}
namespace tw::session {
class FrameSink;
class UsedTickets;
struct InputEvent;
}  // namespace tw::session

namespace tw::async {
class Semaphore;
}

namespace tw::engine {

class TransferTable;
struct OneTimeRecord;

class EngineParts final : public std::enable_shared_from_this<EngineParts> {
public:
  /// The 8-character one-time password's length.
  static constexpr std::size_t kOneTimePasswordLength = 8;

  /// `Engine::start`: creates the data folder, loads "config.json" (defaults when missing), sets `password_set`
  /// from the secure store, makes a one-time password, and starts the signaling loop and the
  /// command loop on `runtime`. Fails with the file system's text, "<path> is corrupt: <cause>"
  /// or the secure store's text; a failed start has started nothing and touched no file.
  static Result<std::shared_ptr<EngineParts>> start(EngineOptions options, RuntimeHandle runtime);

  ~EngineParts();
  EngineParts(const EngineParts&) = delete;
  EngineParts& operator=(const EngineParts&) = delete;

  // ---- Account and identity (engine_attach_account, engine_clear_account, engine_identity,
  //      engine_rotate_otp)

  /// engine_attach_account: keeps a client of the service address, the access token and the user
  /// id. Another user (or none before) drops the enrolment, its error and the signaling handle;
  /// the same user (a token refresh) keeps them. Raises `account_changed`. Fails, changing
  /// nothing, only when no HTTP client can be set up for the address.
  Result<void> attach_account(std::string_view api_base, std::string access_token, std::string user_id);
  /// engine_clear_account: forgets the account, the enrolment and the signaling handle, leaves
  /// every viewer session ("closed") and raises `account_changed`. Hosted sessions go on.
  void clear_account();
  /// engine_identity: this PC as the front end shows it; fails with the last enrolment error
  /// while the device is not enrolled, and with `kSignInRefused` while the service refuses the
  /// attached access token.
  Result<OwnIdentity> identity() const;
  /// engine_rotate_otp: a new one-time password for every password check set up from now on.
  Result<std::string> rotate_one_time_password();
  /// The current one-time password.
  std::string one_time_password() const;
  /// Installs where decoded viewer pictures go (the shell's surface), replacing an earlier sink.
  void set_frame_sink(std::shared_ptr<session::FrameSink> sink);

  // ---- Settings (config_get, config_set, config_set_password)

  /// config_get: a copy of the current settings.
  EngineConfig config() const;
  /// config_set: checks, saves and applies a partial change; on failure nothing changes.
  Result<EngineConfig> apply_config_patch(const json::Value& patch);
  /// config_set_password: stores a new permanent password (at least 12 characters). The password
  /// hashing and file writes run on the blocking pool.
  boost::asio::awaitable<Result<EngineConfig>> set_permanent_password(std::string password);

  // ---- Events (engine_poll_events)

  /// engine_poll_events: every queued event, oldest first; the log is empty afterwards.
  std::vector<EngineEvent> poll_events();

  // ---- Sessions and requests

  /// engine_connect: starts connecting and returns at once with a 16-character request id; the
  /// outcome arrives as "session-started" or "connect-failed" with that id.
  Result<std::string> connect(ConnectArgs args);
  /// engine_respond_incoming: answers a waiting request; "that request is no longer pending".
  Result<void> respond_incoming(std::string_view request, bool accept, Permissions permissions, bool remember);
  /// engine_end_host_session: ends a hosted session; false when there is no such session.
  bool end_host_session(std::string_view id);
  /// The live viewer session with exactly this id; "no such session".
  Result<std::shared_ptr<ViewerEntry>> viewer_session(std::string_view id) const;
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
  /// engine_wake: sends the wake-on-LAN packet for an adapter address to every local broadcast
  /// address; the number of successful sends.
  Result<std::uint32_t> wake(std::string_view adapter_address);

  // ---- Files (local_roots, local_list, files_roots, files_list, transfer_start)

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

  // ---- Transfers (transfer_pause, transfer_resume, transfer_cancel, transfers_clear,
  //      transfers_list)

  void transfer_pause(std::uint64_t id);
  void transfer_resume(std::uint64_t id);
  void transfer_cancel(std::uint64_t id);
  /// Drops every finished, failed and cancelled transfer.
  void transfers_clear();
  std::vector<TransferInfo> transfers_list() const;

  // ---- Recordings (recordings_list, recording_delete, recording_export, the recordings scheme,
  //      engine_record_start)

  /// The data folder's "recordings" folder with the secure store that holds the recording key.
  RecordingsLocation recordings_location() const;
  /// recordings_list: the recordings, newest first.
  std::vector<RecordingInfo> list_recordings() const;
  /// recording_delete: "unknown recording".
  Result<void> delete_recording(std::string_view id);
  /// recording_export: writes the recording as MP4 into the platform's recordings folder, on the
  /// blocking pool, and returns the file's path.
  boost::asio::awaitable<Result<std::string>> export_recording(std::string id);
  /// The decrypted MP4 stream of a recording for playback (at most 768 MiB). Blocks.
  Result<std::vector<std::uint8_t>> load_recording(std::string_view id);
  /// engine_screenshot: a PNG of the viewer session's next picture in the platform's pictures
  /// folder; its path.
  boost::asio::awaitable<Result<std::string>> screenshot(std::string id);
  /// engine_record_start: records viewer session `id` once its host consents.
  boost::asio::awaitable<Result<void>> record_start(std::string id);
  /// engine_record_stop: ends the session's recording once its file is finished.
  boost::asio::awaitable<Result<void>> record_stop(std::string id);

  // ---- The parts, for the engine's flows

  const RuntimeHandle& runtime() const { return runtime_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& version() const { return version_; }
  std::chrono::milliseconds incoming_answer_limit() const { return incoming_answer_limit_; }
  const std::shared_ptr<crypto::SecureStore>& secure_store() const { return secure_store_; }
  const std::shared_ptr<platform::Platform>& platform() const { return platform_; }
  bool loopback_candidates() const { return loopback_candidates_; }
  const CpTls& cp_tls() const { return cp_tls_; }
  /// The signaling loop's options, its time source always set.
  const SignalingOptions& signaling_options() const { return signaling_options_; }
  /// Held by `ensure_device_registered` while it runs, so that enrolments run one at a time.
  async::Semaphore& enrolment_gate() { return *enrolment_gate_; }
  SettingsStore& settings() { return settings_; }
  const std::shared_ptr<EventLog>& events() const { return events_; }
  const std::shared_ptr<TransferTable>& transfers() const { return transfers_; }
  const std::shared_ptr<session::UsedTickets>& used_tickets() const { return used_tickets_; }
  /// The host's one failed-password counter: attempts add up across hosted sessions, so a
  /// one-time password that outlives a failed attempt still cannot be guessed at will.
  const std::shared_ptr<crypto::LoginLimiter>& login_limiter() const { return login_limiter_; }
  /// Asks for a dropped viewer session to be connected again.
  async::Sender<ReconnectRequest>& commands() { return commands_; }

  Locked<std::optional<Account>>& account() { return account_; }
  /// Raised by `attach_account` and `clear_account`; the signaling loop waits on it.
  WakeUpSignal& account_changed() { return account_changed_; }
  Locked<std::shared_ptr<const DeviceEnrolment>>& device() { return device_; }
  Locked<std::optional<std::string>>& enrolment_error() { return enrolment_error_; }
  Locked<std::shared_ptr<SignalingHandle>>& signaling() { return signaling_; }
  using PendingIncoming = std::map<std::string, async::Sender<IncomingAnswer>, std::less<>>;
  Locked<PendingIncoming>& pending_incoming() { return pending_incoming_; }
  using ViewerSessionTable = std::map<std::string, std::shared_ptr<ViewerEntry>, std::less<>>;
  Locked<ViewerSessionTable>& viewer_sessions() { return viewer_sessions_; }
  using HostSessionTable = std::map<std::string, HostSessionEntry, std::less<>>;
  Locked<HostSessionTable>& host_sessions() { return host_sessions_; }
  Locked<std::shared_ptr<session::FrameSink>>& frame_sink() { return frame_sink_; }
  /// The one-time password's password record, made ahead of the sessions that check it.
  Locked<std::shared_ptr<const OneTimeRecord>>& one_time_record() { return one_time_record_; }
  /// The last relay probe (`probe_relays`).
  RelayRttCache& relay_rtt_cache() { return relay_rtt_cache_; }

  /// Set by `shutdown`; the engine's loops end at their next pass.
  bool shutting_down() const { return shutting_down_.load(); }

  /// Starts a task owned by the engine on its runtime (on the engine's strand: one engine task
  /// runs at a time). An exception escaping the task ends that task alone and goes to the
  /// process's task-failure hook. False once the engine shuts down.
  bool spawn(boost::asio::awaitable<void> task);
  /// A new executor for one session (its transport, connection and loops): a strand of the
  /// runtime, never shared with the engine's own tasks or with another session, so that no
  /// session holds up another or the engine.
  boost::asio::any_io_executor session_executor() const;
  /// `spawn` for a task of a session, which runs on the session's executor (`session_executor`)
  /// among the tasks of that executor: they are cancelled there, by the engine's shutdown.
  bool spawn_on(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
  /// Runs `task` on the session executor `executor` as `spawn_on` does and waits for its result;
  /// none when the engine is stopping or the task ended without one. Inline when `executor` is
  /// empty. The caller's cancellation ends its wait alone: the task is its executor's.
  template <class T>
  boost::asio::awaitable<std::optional<T>> run_on(boost::asio::any_io_executor executor,
                                                  boost::asio::awaitable<T> task);

  /// Sets `shutting_down`, ends every engine task and waits until they have ended. The tasks hold
  /// the engine, so this is also what lets it go.
  boost::asio::awaitable<void> shutdown();

private:
  struct Tasks;
  EngineParts(EngineOptions options, RuntimeHandle runtime, EngineConfig config, std::string one_time_password,
              async::Sender<ReconnectRequest> commands);

  const RuntimeHandle runtime_;
  const std::filesystem::path data_dir_;
  const std::string version_;
  const std::chrono::milliseconds incoming_answer_limit_;
  const std::shared_ptr<crypto::SecureStore> secure_store_;
  const std::shared_ptr<platform::Platform> platform_;
  const bool loopback_candidates_;
  const CpTls cp_tls_;
  const SignalingOptions signaling_options_;
  const std::unique_ptr<async::Semaphore> enrolment_gate_;
  const std::shared_ptr<EventLog> events_;
  SettingsStore settings_;
  std::shared_ptr<TransferTable> transfers_;
  async::Sender<ReconnectRequest> commands_;
  const std::shared_ptr<session::UsedTickets> used_tickets_;
  const std::shared_ptr<crypto::LoginLimiter> login_limiter_;

  Locked<std::string> one_time_password_;
  Locked<std::optional<Account>> account_;
  WakeUpSignal account_changed_;
  Locked<std::shared_ptr<const DeviceEnrolment>> device_;
  Locked<std::optional<std::string>> enrolment_error_;
  Locked<std::shared_ptr<SignalingHandle>> signaling_;
  Locked<PendingIncoming> pending_incoming_;
  Locked<ViewerSessionTable> viewer_sessions_;
  Locked<HostSessionTable> host_sessions_;
  Locked<std::shared_ptr<session::FrameSink>> frame_sink_;
  Locked<std::shared_ptr<const OneTimeRecord>> one_time_record_;
  RelayRttCache relay_rtt_cache_;
  std::atomic<bool> shutting_down_{false};

  std::unique_ptr<Tasks> tasks_;
};

namespace detail {

/// The task `EngineParts::run_on` starts: `task`'s result to the waiting caller.
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, async::Sender<T> result) {
  auto value = co_await std::move(task);
  (void)result.try_send(std::move(value));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> EngineParts::run_on(boost::asio::any_io_executor executor,
                                                             boost::asio::awaitable<T> task) {
  if (!executor) {
    co_return co_await std::move(task);
  }
  auto [result_tx, result_rx] = async::make_channel<T>(1);
  if (!spawn_on(std::move(executor), detail::deliver(std::move(task), std::move(result_tx)))) co_return std::nullopt;
  co_return co_await result_rx.recv();
}

/// A new one-time password: 8 characters of the code alphabet from the system's random source.
Result<std::string> new_one_time_password();

/// The parts behind an engine's public face.
std::shared_ptr<EngineParts> parts_of(const Engine& engine);

}  // namespace tw::engine
