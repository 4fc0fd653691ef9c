// Restart asks the login manager through the real busctl: a login manager of our own answers on
// a private message bus that stands in for the system bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tw/input/system_actions.hpp"

#include <gio/gio.h>

extern char** environ;

namespace tw::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The single interface becomes interfaces[0] when the object is registered, and its one outgoing
// string has to match the "(s)" reply that serve() builds.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='CanReboot'><arg type='s' direction='out'/></method>"
    "</interface></node>";

// dbus-daemon on a socket of its own, and a service there that owns org.freedesktop.login1 and
// answers CanReboot with `answer`.
class FakeLogind {
public:
  FakeLogind() {
    char tmpl[] = "/tmp/tw-logind-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    address_ = "unix:path=" + (dir_ / "bus").string();
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before the daemon starts and reads it.
    std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>" << address_
                                     << "</listen><auth>EXTERNAL</auth><policy context='default'>"
                                        "<allow user='*'/><allow own='*'/><allow send_destination='*'/>"
                                        "<allow receive_sender='*'/></policy></busconfig>";
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    // With --nofork the spawned pid stays the daemon's own, which is the pid the destructor
    // signals and reaps.
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/dbus-daemon"), const_cast<char*>(config.c_str()),
                               const_cast<char*>("--nofork"), nullptr};
    if (::posix_spawn(&daemon_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) daemon_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The socket file appears once the daemon listens; connecting earlier would fail. A failed
    // spawn leaves daemon_ at -1 and skips the wait, and the connection attempt in serve() then
    // reports the failure.
    while (daemon_ > 0 && !fs::exists(dir_ / "bus") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // Both outcomes, 1 and -1, end the wait; after a timeout ready_ is still 0 and ready() returns
    // false.
    ready_cv_.wait_for(lock, 10s, [this] { return ready_ != 0; });
  }

  ~FakeLogind() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    // The thread is joined before the daemon is stopped, so it releases its connection while the
    // bus is still up, and before the members it uses are destroyed.
    if (thread_.joinable()) thread_.join();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return ready_ == 1;
  }
  const std::string& address() const { return address_; }
  void answer(std::string word) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(word);
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

private:
  void set_ready(int state) {
    std::lock_guard lock(mutex_);
    ready_ = state;
    ready_cv_.notify_all();
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // Calls to an object registered below are dispatched in the context that is the thread default
    // at registration, so the handler runs in this thread's loop.
    g_main_context_push_thread_default(context);
    // Shared by the steps below: each one runs only after the previous one succeeded, so at most
    // one error is stored here.
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* me = static_cast<FakeLogind*>(self);
          std::lock_guard lock(me->mutex_);
          ++me->asked_;
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", me->answer_.c_str()));
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is requested, so whoever sees the name on the bus
    // can already call CanReboot.
    bool ok = node != nullptr && g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0],
                                                                   &vtable, this, nullptr, &error) != 0;
    if (ok) {
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      ok = owned != nullptr;
      if (owned) g_variant_unref(owned);
    }
    if (error) {
      ADD_FAILURE() << "fake login manager: " << error->message;
      g_error_free(error);
    }
    // Set before set_ready(): taking the mutex there makes loop_ visible to the constructing
    // thread, whose destructor quits it.
    loop_ = g_main_loop_new(context, FALSE);
    set_ready(ok ? 1 : -1);
    if (ok) g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  fs::path dir_;
  std::string address_;
  pid_t daemon_ = -1;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  // 0 while starting, 1 once serving, -1 when a step failed.
  int ready_ = 0;
  std::string answer_ = "yes";
  int asked_ = 0;
};

TEST(Logind, RestartGoesAheadOnlyWhenTheLoginManagerSaysYes) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
  // The real question; a harmless program in place of the restart itself.
  auto commands = default_system_commands(false);
  commands.restart = {"/bin/true"};
  // busctl runs as a child process and inherits the bus address set above, which leads its
  // question to the fake.
  auto actions = new_system_actions(new_process_runner(), commands);
  const struct {
    const char* answer;
    bool restarts;
  } cases[] = {{"yes", true}, {"no", false}, {"challenge", false}, {"na", false}};
  for (const auto& c : cases) {
    logind.answer(c.answer);
    auto r = actions->restart();
    EXPECT_EQ(r.has_value(), c.restarts) << c.answer;
    if (!r) {
      EXPECT_EQ(r.error().text(), "shutdown refused") << c.answer;
    }
  }
  // One question per case shows that the three refusals came from the fake's answers and not from
  // a failed call.
  EXPECT_EQ(logind.asked(), 4);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace tw::input
