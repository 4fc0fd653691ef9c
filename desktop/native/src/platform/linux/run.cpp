// The program's start: crash log, runtime, configuration, window layer, set-up, event loop.

#include "platform/linux/run.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/surface_window.hpp"
#include "shell/crash_log.hpp"
#include "shell/paths.hpp"
#include "shell/startup.hpp"
#include "shell/sync_commands.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/engine.hpp"
#include "tw/engine/runtime.hpp"
#include "tw/platform/platform.hpp"
#include "tw/updater/updater.hpp"

namespace tw::shell {
namespace {

struct ConfigJob {
  const EmbeddedFrontend* frontend;
  AppContext context;
};

}  // namespace

Result<StartedEngine> start_engine(const Env& env, const engine::RuntimeHandle& runtime) {
  const auto data = data_directory(env);
  auto store = crypto::open_secure_store(data / "secure");
  if (!store) return std::unexpected(store.error());
  engine::EngineOptions options;
  options.data_dir = data;
  options.version = std::string(kVersion);
  options.incoming_answer_limit = std::chrono::seconds(30);
  options.secure_store = *store;
  options.platform = platform::new_linux_platform();
  // Set at all (an empty value or a zero included) is on.
  options.loopback_candidates = env("TW_LOOPBACK_CANDIDATES").has_value();
  auto engine = engine::Engine::start(std::move(options), runtime);
  if (!engine) return std::unexpected(engine.error());
  return StartedEngine{*store, *engine};
}

Result<bool> finish_setup(GtkShell& shell, const Env& env, std::span<const std::string> args,
                          const engine::RuntimeHandle& runtime, StartedEngine started) {
  const auto data = data_directory(env);
  const std::shared_ptr<engine::Engine> engine = started.engine;
  auto state = std::make_shared<AppState>();
  state->engine = engine;
  state->store = std::move(started.store);
  // The engine's frame sink, and the engine its input goes to.
  state->surface = SurfaceState::create(runtime.executor, gtk_surface_host(shell), env);
  engine->set_frame_sink(state->surface);
  state->surface->set_input_target(engine_input(engine));
  state->updater =
      std::make_shared<updater::Updater>(updater::UpdateSettings{.running_version = std::string(kVersion)});
  shell.services().load_recording = [engine](std::string_view id) { return engine->load_recording(id); };
  shell.services().close_to_tray = [](AppState& s) { return close_to_tray_setting(s); };
  if (auto tray = shell.build_tray(data / "icons"); !tray) return std::unexpected(tray.error());
  // A hidden window needs the notification area to come back.
  const bool hidden = has_minimized_flag(args) && engine->config().start_minimized && shell.has_notification_area();
  shell.register_state(std::move(state));
  return hidden;
}

Result<bool> setup_app(GtkShell& shell, const Env& env, std::span<const std::string> args,
                       const engine::RuntimeHandle& runtime) {
  auto started = start_engine(env, runtime);
  if (!started) return std::unexpected(started.error());
  return finish_setup(shell, env, args, runtime, std::move(*started));
}

namespace {

// The engine's set-up on the runtime's blocking pool, the rest of it back on the main thread.
void setup_app_beside_page(GtkShell& shell, Env env, std::vector<std::string> args, engine::RuntimeHandle runtime,
                           std::function<void(Result<bool>)> done) {
  runtime.blocking->post(
      [&shell, env = std::move(env), args = std::move(args), runtime, done = std::move(done)]() mutable {
        auto started = start_engine(env, runtime);
        post_to_main_thread([&shell, env = std::move(env), args = std::move(args), runtime = std::move(runtime),
                             started = std::move(started), done = std::move(done)]() mutable {
          if (!started) return done(std::unexpected(started.error()));
          done(finish_setup(shell, env, args, runtime, std::move(*started)));
        });
      });
}

}  // namespace

void start_app(GtkShell& shell, const Env& env, std::span<const std::string> args, const engine::RuntimeHandle& runtime,
               std::function<void(Result<bool>)> on_setup) {
  // The page's load (its own processes, its document and script) goes on while the engine is
  // set up; the page's commands wait in the shell until then. Only a start that may stay hidden
  // waits for the settings before the window shows.
  const bool may_hide = has_minimized_flag(args);
  shell.load_start_page();
  if (!may_hide) shell.show(false);
  setup_app_beside_page(shell, env, std::vector<std::string>(args.begin(), args.end()), runtime,
                        [&shell, may_hide, on_setup = std::move(on_setup)](Result<bool> hidden) {
                          if (hidden && may_hide) shell.show(*hidden);
                          if (on_setup) on_setup(std::move(hidden));
                        });
}

int run(const EmbeddedFrontend& frontend, int argc, char** argv) {
  prefer_cpu_page_rendering();
  const Env env = process_env();
  install_crash_log(crash_log_folder(env));
  engine::Runtime runtime;

  ConfigJob job{&frontend, {}};
  run_on_large_stack(
      [](void* p) {
        auto* j = static_cast<ConfigJob*>(p);
        j->context = build_app_context(*j->frontend);
      },
      &job);

  g_set_prgname("tarnwick");
  g_set_application_name("Tarnwick");
  if (!gtk_init_check(&argc, &argv)) fatal_error("error while running Tarnwick: cannot open the display");
  const std::vector<std::string> args(argv, argv + argc);

  GtkShellOptions options;
  options.context = &job.context;
  options.web_data_dir = data_directory(env) / "webview";
  options.runtime = runtime.handle().executor;
  options.blocking = runtime.handle().blocking;
  options.services.env = env;
  options.services.autostart = Autostart::for_process(env);
  auto shell = GtkShell::create(std::move(options));
  start_app(*shell, env, args, runtime.handle(), [](Result<bool> hidden) {
    if (!hidden) fatal_error("Failed to setup app: " + hidden.error().text());
  });
  const int code = shell->run();
  // The end is at once: the window goes, and the process ends without taking the web view, the
  // engine or the runtime down (the web view's own processes keep what the page stored; peers
  // see their connections drop).
  gtk_widget_hide(GTK_WIDGET(shell->window().gtk()));
  gdk_display_flush(gdk_display_get_default());
  std::_Exit(code);
}

}  // namespace tw::shell
