/*
 * Builds the engine's shared state, starts its long-running loops and stops them again. `start`
 * does everything that can fail first, then spawns the signaling loop, if enabled, and the loop
 * that turns reconnect requests into tasks. Account changes replace the locked slots and then
 * raise a signal that wakes the signaling loop. Engine tasks run in one group on one strand,
 * session tasks in a group per session executor. `shutdown` closes the way in for session tasks,
 * cancels all groups and only then waits for them.
 */
#include "engine/engine_parts.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <boost/asio/strand.hpp>

#include "control_plane/signaling.hpp"
#include "events/event_log.hpp"
#include "transfers/transfers.hpp"
#include "tw/common/async/semaphore.hpp"
#include "tw/common/async/task_group.hpp"
#include "tw/crypto/pake.hpp"
#include "tw/crypto/random.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/config_file.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/host.hpp"
#include "tw/session/viewer.hpp"
#include "viewing/viewing.hpp"

namespace tw::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The engine's own tasks share one strand: a task group cancels its tasks on its executor, and
// that must not run beside the task it cancels. Their work is light (control messages, waits);
// each session runs on a strand of its own (`session_executor`) with a task group there, and
// calls that can block go to the blocking pool.
struct EngineParts::Tasks {
  explicit Tasks(const asio::any_io_executor& executor) : group(asio::make_strand(executor)) {}
  async::TaskGroup group;

  // Guards `stopping` and `sessions`, which `spawn_on` and `shutdown` may reach from different
  // threads; `group` is used without it.
  std::mutex mutex;
  bool stopping = false;
  /// The session executors with tasks, each with its group; a group is dropped once it is empty
  /// and another session starts.
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<async::TaskGroup>>> sessions;
};

namespace {

// Takes the dropped viewer sessions' reconnect requests in order, one task each.
asio::awaitable<void> engine_command_loop(std::shared_ptr<EngineParts> engine,
                                          async::Receiver<ReconnectRequest> commands) {
  for (;;) {
    auto request = co_await commands.recv();
    // No request means that the channel has closed, which ends the loop.
    if (!request) co_return;
    // A task of its own keeps a slow reconnect from holding up the requests behind it.
    engine->spawn(reconnect_task(engine, std::move(*request)));
  }
}

// Leaves one viewer session after a sign-out and cleans it up.
asio::awaitable<void> leave_signed_out_session(std::shared_ptr<EngineParts> engine, std::string id) {
  auto entry = engine->viewer_session(id);
  if (entry && (*entry)->session) {
    // The host's answer to Bye may reach the session's own loop before this clean-up runs.
    (*entry)->end_reason.set("closed");
    co_await session::viewer_leave((*entry)->session);
  }
  // Runs even when the lookup found no entry or the entry has no session yet, so a half-made
  // session is cleaned up too.
  co_await cleanup_session(engine, id, "closed");
}

SignalingOptions with_time(SignalingOptions options) {
  if (!options.time) options.time = async::TimeSource::steady();
  return options;
}

}  // namespace

Result<std::string> new_one_time_password() { return crypto::random_code(EngineParts::kOneTimePasswordLength); }

// Members are initialised in the order the class declares them: `runtime_` and `data_dir_` must
// stay ahead of the gate, the settings and the tasks, which are built from them.
EngineParts::EngineParts(EngineOptions options, RuntimeHandle runtime, EngineConfig config,
                         std::string one_time_password, async::Sender<ReconnectRequest> commands)
    : runtime_(std::move(runtime)),
      data_dir_(std::move(options.data_dir)),
      version_(std::move(options.version)),
      incoming_answer_limit_(options.incoming_answer_limit),
      secure_store_(std::move(options.secure_store)),
      platform_(std::move(options.platform)),
      loopback_candidates_(options.loopback_candidates),
      cp_tls_(std::move(options.cp_tls)),
      signaling_options_(with_time(std::move(options.signaling))),
      enrolment_gate_(std::make_unique<async::Semaphore>(runtime_.executor, 1)),
      events_(std::make_shared<EventLog>()),
      settings_(data_dir_ / "config.json", std::move(config)),
      commands_(std::move(commands)),
      used_tickets_(std::make_shared<session::UsedTickets>()),
      login_limiter_(std::make_shared<crypto::LoginLimiter>()),
      one_time_password_(std::move(one_time_password)),
      tasks_(std::make_unique<Tasks>(runtime_.executor)) {
  // The callback captures the event log and not the engine, so the table does not keep its owner
  // alive.
  transfers_ = std::make_shared<TransferTable>(
      runtime_.executor, 2,
      [events = events_](std::vector<TransferInfo> items) { events->push({event::Transfers{std::move(items)}}); });
}

// Defined here because `Tasks` and the semaphore are complete types only in this file, and their
// owning pointers need that to delete them.
EngineParts::~EngineParts() = default;

Result<std::shared_ptr<EngineParts>> EngineParts::start(EngineOptions options, RuntimeHandle runtime) {
  std::error_code ec;
  fs::create_directories(options.data_dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  auto config =
      load_config(options.data_dir / "config.json", options.platform->platform_device_name(), options.version);
  if (!config) return fail(config.error());
  auto record = options.secure_store->get(crypto::kPermanentPasswordRecordKey);
  if (!record) return fail(record.error());
  // The secure store decides this flag, whatever the settings file said.
  config->password_set = record->has_value();
  auto otp = new_one_time_password();
  if (!otp) return fail(otp.error());
  auto [commands_tx, commands_rx] = async::make_channel<ReconnectRequest>(async::kUnbounded);

  // A shared pointer must own the engine before the first spawn, since the loops keep a reference
  // and `shared_from_this` relies on one.
  std::shared_ptr<EngineParts> engine(new EngineParts(std::move(options), std::move(runtime), std::move(*config),
                                                      std::move(*otp), std::move(commands_tx)));
  if (engine->signaling_options_.enabled) engine->spawn(signaling_loop(engine));
  engine->spawn(engine_command_loop(engine, std::move(commands_rx)));
  return engine;
}

Result<void> EngineParts::attach_account(std::string_view api_base, std::string access_token, std::string user_id) {
  // The client is made before any slot is touched, so a failure leaves the earlier account in
  // place.
  auto cp = new_cp_client(api_base, runtime_.executor, cp_tls_);
  if (!cp) return fail(cp.error());
  bool changed = false;
  Account account{std::move(*cp), std::move(access_token), std::move(user_id)};
  auto old = account_.with([&](std::optional<Account>& slot) {
    // With "u1" attached, a new token for "u1" gives false and keeps the enrolment; "u2", or an
    // empty slot, gives true.
    changed = !slot || slot->user_id != account.user_id;
    return std::exchange(slot, std::move(account));
  });
  // The old account is destroyed here, after its lock has been released.
  old.reset();
  if (changed) {
    device_.set(nullptr);
    enrolment_error_.set(std::nullopt);
    signaling_.set(nullptr);
  }
  // Raised last, so that the loop it wakes finds the slots already updated.
  account_changed_.raise();
  return {};
}

void EngineParts::clear_account() {
  account_.set(std::nullopt);
  device_.set(nullptr);
  signaling_.set(nullptr);
  // Only the ids are copied under the lock; the leaving tasks look up each session again, and one
  // that has gone by then does no harm.
  const auto ids = viewer_sessions_.with([](const ViewerSessionTable& table) {
    std::vector<std::string> out;
    for (const auto& [id, entry] : table) out.push_back(id);
    return out;
  });
  for (const auto& id : ids) spawn(leave_signed_out_session(shared_from_this(), id));
  account_changed_.raise();
}

Result<OwnIdentity> EngineParts::identity() const {
  const EngineConfig config = settings_.get();
  const auto device = device_.get();
  OwnIdentity id;
  id.name = config.device_name;
  id.os = platform_->os_name();
  id.unattended = config.unattended;
  // With an enrolment, only a refused sign-in fails the call and other stored errors are passed
  // over. Without one, any stored error fails it, and no error gives an identity without device
  // ids.
  if (device) {
    // Enrolled, but the service refused the sign-in: the front end learns it here and renews it.
    if (auto error = enrolment_error_.get(); error == kSignInRefused) return fail(std::move(*error));
    id.device_id = device->device_id;
    id.public_id = device->public_id;
    id.fingerprint = device->fingerprint;
    // The one nesting of engine locks: the signaling slot is read under the password's lock.
    one_time_password_.with([&](const std::string& otp) {
      id.one_time_password = otp;
      const bool signaling_up = signaling_.with([](const auto& handle) { return handle != nullptr; });
      // An open signaling connection is not enough: with access mode `deny` this stays false.
      id.hosting = signaling_up && config.access_mode != AccessMode::deny;
    });
    return id;
  }
  if (auto error = enrolment_error_.get()) return fail(std::move(*error));
  id.one_time_password = one_time_password_.get();
  return id;
}

Result<std::string> EngineParts::rotate_one_time_password() {
  // If no new code can be made, the current password stays valid.
  auto otp = new_one_time_password();
  if (!otp) return fail(otp.error());
  one_time_password_.set(*otp);
  return otp;
}

std::string EngineParts::one_time_password() const { return one_time_password_.get(); }

void EngineParts::set_frame_sink(std::shared_ptr<session::FrameSink> sink) { frame_sink_.set(std::move(sink)); }

EngineConfig EngineParts::config() const { return settings_.get(); }

Result<EngineConfig> EngineParts::apply_config_patch(const json::Value& patch) { return settings_.apply_patch(patch); }

asio::awaitable<Result<EngineConfig>> EngineParts::set_permanent_password(std::string password) {
  // The job holds the engine, so the settings and the store outlive it even if the caller stops
  // waiting.
  auto self = shared_from_this();
  auto job = [self, password = std::move(password)] {
    return store_permanent_password(self->settings_, *self->secure_store_, password);
  };
  co_return co_await runtime_.blocking->run(std::move(job));
}

std::vector<EngineEvent> EngineParts::poll_events() { return events_->drain(); }

bool EngineParts::spawn(asio::awaitable<void> task) { return tasks_->group.spawn(std::move(task)); }

// Each call makes a new strand, so a session must keep the returned executor and pass copies of it
// to `spawn_on`; a second call would start a separate group.
asio::any_io_executor EngineParts::session_executor() const { return asio::make_strand(runtime_.executor); }

bool EngineParts::spawn_on(asio::any_io_executor executor, asio::awaitable<void> task) {
  // Held until the task is in its group: `shutdown` then either sees that group in its copy or has
  // already made this call return false.
  std::lock_guard lock(tasks_->mutex);
  if (tasks_->stopping) return false;
  auto& sessions = tasks_->sessions;
  // With A empty and B busy, a task for A reuses A's group, while a task for C drops A and adds C.
  std::erase_if(sessions, [&](const auto& s) { return s.first != executor && s.second->size() == 0; });
  auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.first == executor; });
  if (it == sessions.end())
    it = sessions.emplace(sessions.end(), executor, std::make_shared<async::TaskGroup>(executor));
  return it->second->spawn(std::move(task));
}

// Await this from outside the engine's own tasks, because it waits for all of them to end.
asio::awaitable<void> EngineParts::shutdown() {
  shutting_down_.store(true);
  std::vector<std::shared_ptr<async::TaskGroup>> sessions;
  {
    std::lock_guard lock(tasks_->mutex);
    tasks_->stopping = true;
    // The groups are copied out so that the mutex is not held across the waits below.
    for (const auto& [executor, group] : tasks_->sessions) sessions.push_back(group);
  }
  tasks_->group.cancel_all();
  // Every group is cancelled before the first join, since an engine task may be waiting for the
  // result of a session task.
  for (const auto& group : sessions) group->cancel_all();
  transfers_->close_permits();
  co_await tasks_->group.join();
  for (const auto& group : sessions) {
    co_await group->join();
  }
}

}  // namespace tw::engine
