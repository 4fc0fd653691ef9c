#pragma once
/// The window layer as the commands see it: the application, its windows, the registered state
/// and the way back to the main thread. The GTK layer implements these; tests may too.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/autostart.hpp"
#include "shell/paths.hpp"
#include "shell/shell_helpers.hpp"
#include "tw/common/result.hpp"
#include "tw/engine/recording_scheme.hpp"

namespace tw::crypto {
class SecureStore;
}
namespace tw::engine {
class Engine;
}
namespace tw::updater {
class Updater;
}

namespace tw::shell {

class SurfaceState;

/// One window of the layer. Requests are made on the main thread.
class AppWindow {
public:
  virtual ~AppWindow() = default;
  virtual std::string_view label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<void> set_focus() = 0;
};

/// What every command reads: registered once set-up has finished.
struct AppState {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<crypto::SecureStore> store;
  std::shared_ptr<SurfaceState> surface;
  /// Installs update offers; kept for the program's life (it holds the install lock after a
  /// hand-over).
  std::shared_ptr<updater::Updater> updater;
};

/// The shell's own services, chosen at start-up (tests give their own).
struct ShellServices {
  Env env = process_env();
  Autostart autostart = Autostart(std::nullopt, {});
  ProgramRunner runner = detached_runner();
  /// Reads the close-to-tray setting at the moment of a close; off when not given.
  std::function<bool(AppState&)> close_to_tray;
  /// The one recording held decrypted for playback through the "twrec" scheme.
  std::shared_ptr<engine::RecordingCache> recordings = std::make_shared<engine::RecordingCache>();
  /// Decrypts a recording for the scheme; empty until the engine runs.
  engine::RecordingLoader load_recording;
};

class Application {
public:
  virtual ~Application() = default;
  /// The window labelled "main", or none.
  virtual AppWindow* main_window() = 0;
  /// Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  /// Whether a notification area shows the icon now (without one, a hidden window could not
  /// come back).
  virtual bool has_notification_area() = 0;
  /// Runs `work` on the main thread, after the current event.
  virtual void post_to_main(std::function<void()> work) = 0;
  /// The registered state, or null before set-up has registered it.
  virtual std::shared_ptr<AppState> state() = 0;
  virtual ShellServices& services() = 0;
};

/// Brings the main window forward: show, unminimize, focus; each failure is ignored.
void show_main_window(Application& app);

/// The notification-area menu: "open" shows the main window, "quit" exits with 0, anything else
/// does nothing.
void on_tray_menu(Application& app, std::string_view item_id);

/// A close request: hide instead when `close_to_tray` is on and a notification area can bring
/// the window back. Answers whether the window should close.
bool close_requested(Application& app, AppWindow& window, bool close_to_tray);

}  // namespace tw::shell
