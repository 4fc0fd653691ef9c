// The program's start: crash log, runtime, configuration, window layer, set-up, event loop.

#include "platform/linux/run.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/gtk_shell.hpp"
#include "shell/crash_log.hpp"
#include "shell/paths.hpp"
#include "shell/startup.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/updater/updater.hpp"

namespace tw::shell {
namespace {

struct ConfigJob {
  const EmbeddedFrontend* frontend;
  AppContext context;
};

Result<bool> setup_app(GtkShell& shell, const Env& env, std::span<const std::string> args) {
  const auto data = data_directory(env);
  auto store = crypto::open_secure_store(data / "secure");
  if (!store) return std::unexpected(store.error());
  auto state = std::make_shared<AppState>();
  state->store = *store;
  state->updater = std::make_shared<updater::Updater>(updater::UpdateSettings{.running_version = std::string(kVersion)});
  if (auto tray = shell.build_tray(data / "icons"); !tray) return std::unexpected(tray.error());
  // A hidden window needs the notification area to come back.
  const bool start_minimized = false;
  const bool hidden = has_minimized_flag(args) && start_minimized && shell.has_notification_area();
  shell.register_state(std::move(state));
  return hidden;
}

}  // namespace

int run(const EmbeddedFrontend& frontend, int argc, char** argv) {
  const Env env = process_env();
  install_crash_log(crash_log_folder(env));
  Runtime runtime(4);

  ConfigJob job{&frontend, {}};
  run_on_large_stack([](void* p) {
    auto* j = static_cast<ConfigJob*>(p);
    j->context = build_app_context(*j->frontend);
  }, &job);

  g_set_prgname("tarnwick");
  g_set_application_name("Tarnwick");
  if (!gtk_init_check(&argc, &argv)) fatal_error("error while running Tarnwick: cannot open the display");
  const std::vector<std::string> args(argv, argv + argc);

  GtkShellOptions options;
  options.context = &job.context;
  options.web_data_dir = data_directory(env) / "webview";
  options.runtime = runtime.executor();
  options.services.env = env;
  options.services.autostart = Autostart::for_process(env);
  auto shell = GtkShell::create(std::move(options));
  auto hidden = setup_app(*shell, env, args);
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
