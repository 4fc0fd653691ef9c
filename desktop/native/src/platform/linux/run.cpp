// The program's start: crash log, runtime, configuration, window layer, set-up, event loop.

#include "platform/linux/run.hpp"

#include <chrono>
#include <cstdlib>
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

Result<bool> setup_app(GtkShell& shell, const Env& env, std::span<const std::string> args,
                       const engine::RuntimeHandle& runtime) {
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

  auto state = std::make_shared<AppState>();
  state->engine = *engine;
  state->store = *store;
  // The engine's frame sink, and the engine its input goes to.
  state->surface = SurfaceState::create(runtime.executor, gtk_surface_host(shell), env);
  (*engine)->set_frame_sink(state->surface);
  state->surface->set_input_target(engine_input(*engine));
  state->updater =
      std::make_shared<updater::Updater>(updater::UpdateSettings{.running_version = std::string(kVersion)});
  shell.services().load_recording = [e = *engine](std::string_view id) { return e->load_recording(id); };
  shell.services().close_to_tray = [](AppState& s) { return close_to_tray_setting(s); };
  if (auto tray = shell.build_tray(data / "icons"); !tray) return std::unexpected(tray.error());
  // A hidden window needs the notification area to come back.
  const bool hidden = has_minimized_flag(args) && (*engine)->config().start_minimized && shell.has_notification_area();
  shell.register_state(std::move(state));
  return hidden;
}

int run(const EmbeddedFrontend& frontend, int argc, char** argv) {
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
  auto hidden = setup_app(*shell, env, args, runtime.handle());
  if (!hidden) fatal_error("Failed to setup app: " + hidden.error().text());
  shell->start(*hidden);
  const int code = shell->run();
  // The end is at once: the window goes, and the process ends without taking the web view, the
  // engine or the runtime down (the web view's own processes keep what the page stored; peers
  // see their connections drop).
  gtk_widget_hide(GTK_WIDGET(shell->window().gtk()));
  gdk_display_flush(gdk_display_get_default());
  std::_Exit(code);
}

}  // namespace tw::shell
