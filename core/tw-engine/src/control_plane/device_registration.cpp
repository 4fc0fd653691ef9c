// The engine's enrolment with the service and its heartbeat.
#include "control_plane/enrolment.hpp"
#include "engine/engine_parts.hpp"
#include "tw/common/async/semaphore.hpp"
#include "tw/platform/platform.hpp"
#include "tw/proto/ticket.hpp"

namespace tw::engine {

namespace asio = boost::asio;

namespace {

/// Holds the engine's enrolment gate until destroyed.
class GateHold {
public:
  // Takes over a permit the caller has already acquired; constructing it without one would release
  // a permit too many.
  explicit GateHold(async::Semaphore& gate) : gate_(&gate) {}
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { gate_->release(); }

private:
  async::Semaphore* gate_;
};

// Gives an empty string when nobody is signed in, so a sign-out also counts as a change of user in
// the comparison below.
std::string user_of(EngineParts& engine) {
  return engine.account().with([](const std::optional<Account>& a) { return a ? a->user_id : std::string(); });
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<const DeviceEnrolment>>> ensure_device_registered(
    std::shared_ptr<EngineParts> engine) {
  // One at a time: a second caller waits, then finds the first one's enrolment in the slot.
  if (!co_await engine->enrolment_gate().acquire()) co_return fail("the engine is stopping");
  // Every return from here on gives the permit back, including the failures. The gate also keeps
  // two calls from interleaving their read and rewrite of device.json.
  GateHold hold(engine->enrolment_gate());

  if (auto device = engine->device().get()) co_return device;
  auto account = engine->account().get();
  if (!account) co_return fail("not signed in");

  auto& blocking = *engine->runtime().blocking;
  auto store = engine->secure_store();
  const std::string user_id = account->user_id;
  // Key and file access run on the blocking runner so that they do not hold up the engine's tasks;
  // the lambdas capture copies of what they use.
  auto load = blocking.run([store, user_id] { return load_device_key(*store, user_id); });
  auto key = co_await std::move(load);
  if (!key) co_return fail(key.error());
  const std::string fingerprint = proto::device_fingerprint(key->public_key());

  const auto path = engine->data_dir() / "device.json";
  auto read = blocking.run([path] { return read_device_file(path); });
  DeviceFile file = co_await std::move(read);
  std::optional<DeviceRecord> record;
  // A stored record counts only if it was made for the key just loaded. With a different key the
  // fingerprints differ, and the device enrols again.
  if (auto known = file.accounts.find(user_id);
      known != file.accounts.end() && known->second.fingerprint == fingerprint) {
    record = known->second;
  }

  if (!record) {
    EnrolmentDetails details{engine->config().device_name, engine->platform()->os_name(), engine->version()};
    auto out = co_await enrol_device(account->cp, account->access_token, user_id, *key, std::move(details));
    if (!out) co_return fail(out.error());
    record = device_record_from(*out);
    // Replaces this user's entry alone; the other accounts read from the file are written back
    // with it.
    file.accounts[user_id] = *record;
    auto write = blocking.run([path, file] { return write_device_file(path, file); });
    // The record is saved before the enrolment is published, so a failed write fails the call and
    // leaves the device slot empty.
    if (auto written = co_await std::move(write); !written) co_return fail(written.error());
  }

  // A user who changed meanwhile gets an enrolment of their own, never this one.
  if (user_of(*engine) != user_id) co_return fail("not signed in");

  if (auto address = engine->platform()->lan_adapters()) {
    // Spawned rather than awaited, so the enrolment does not wait for the report.
    engine->spawn(report_wake_address(account->cp, account->access_token, record->device_id, std::move(*address)));
  }
  auto device = std::make_shared<const DeviceEnrolment>(DeviceEnrolment{
      record->device_id, record->public_id, record->fingerprint, std::make_shared<const crypto::SigningKey>(*key)});
  engine->device().set(device);
  engine->enrolment_error().set(std::nullopt);
  co_return device;
}

asio::awaitable<void> device_heartbeat(std::shared_ptr<EngineParts> engine, std::string device_id) {
  auto time = engine->signaling_options().time;
  for (;;) {
    // Read anew each round, so a changed access token is used from the next heartbeat on, and
    // clearing the account ends the loop once the current sleep is over.
    auto account = engine->account().get();
    if (!account) co_return;
    co_await send_heartbeat(account->cp, account->access_token, device_id, engine->version());
    // Lets go of the token and client before the sleep instead of holding them for the whole
    // period.
    account.reset();
    co_await time->sleep_for(kHeartbeatPeriod);
  }
}

}  // namespace tw::engine
