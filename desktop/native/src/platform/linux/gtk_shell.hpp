#pragma once
/// The window layer on GTK 3 and WebKitGTK, and its lifecycle: it builds the frameless main
/// window with its web view, puts the rooms together (window chrome, URI schemes, navigation
/// policy, the page bridge, the notification-area icon), shows the window or keeps it hidden,
/// runs the event loop and ends it. Everything here runs on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/navigation_policy.hpp"
#include "platform/linux/window_chrome.hpp"
#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "shell/dispatcher.hpp"
#include "tw/common/async/blocking_pool.hpp"

namespace tw::shell {

class GtkShell;

/// Has the web views' processes draw pages with the CPU unless the environment already says how:
/// the pages are small, the video lies above them in a widget of its own, and a GPU rasterizer
/// over a software GL compiles its shaders on the CPU first, which cost a start about a quarter of
/// the web process's time. Changes the environment: call it before any other thread starts.
void prefer_cpu_page_rendering();

/// Runs `work` on the main thread, always after the current event (never inside this call).
void post_to_main_thread(std::function<void()> work);

struct GtkShellOptions {
  const AppContext* context = nullptr;
  /// Where the web view keeps its storage (local storage survives restarts).
  std::filesystem::path web_data_dir;
  boost::asio::any_io_executor runtime;
  /// Where recordings are decrypted for playback; the process's shared pool when none.
  std::shared_ptr<async::BlockingPool> blocking;
  ShellServices services;
};

class GtkShell final : public Application {
public:
  /// Creates the main window and its web view (not shown, nothing loaded). Needs `gtk_init`.
  static std::unique_ptr<GtkShell> create(GtkShellOptions options);
  ~GtkShell() override;

  // Application
  AppWindow* main_window() override;
  void exit(int code) override;
  bool has_notification_area() override;
  void post_to_main(std::function<void()> work) override;
  std::shared_ptr<AppState> state() override { return state_; }
  ShellServices& services() override { return options_.services; }

  /// Registers the state the commands read; the commands held until now run, in the order the
  /// page sent them.
  void register_state(std::shared_ptr<AppState> state);
  /// Commands the page sent before the state was registered, still waiting for it.
  std::size_t held_commands() const;
  /// Builds the notification-area icon from the default window icon; "no icon" without one.
  /// The icon file is written into `icon_dir`.
  Result<void> build_tray(const std::filesystem::path& icon_dir);
  /// Asks the web view for the start page; the window need not be shown yet.
  void load_start_page();
  /// Shows the main window, or (when `hidden`) readies its content without showing it.
  void show(bool hidden);
  /// Loads the start page and shows the main window (unless `hidden`).
  void start(bool hidden);
  /// Runs the event loop until `exit`; answers the exit code.
  int run();

  WebKitWebView* view() const { return view_; }
  GtkAppWindow& window() { return *main_; }
  WebKitWebContext* web_context() const { return web_context_; }
  /// The tray menu, for tests: items carry their id in the "tw-item-id" data key.
  GtkMenu* tray_menu() const;

  /// Another window with a web view and the bridge, labelled `label` (tests check grants by
  /// window label with it).
  GtkAppWindow* add_window(std::string label, bool keep_in_app_origin = true);
  WebKitWebView* view_of(GtkAppWindow* window) const;

  /// Attaches the bridge to a view whose page is in `window`: commands from the page go to the
  /// dispatcher after the access check.
  void attach_bridge(WebKitUserContentManager* manager, WebKitWebView* view, GtkAppWindow* window,
                     bool keep_in_app_origin = true);

  /// Navigations and new windows refused so far (the view never leaves the app's origin).
  int refused_navigations() const;
  /// The exit code once `exit` was asked for.
  std::optional<int> exit_requested() const { return exit_requested_ ? std::optional<int>(exit_code_) : std::nullopt; }

  /// Which layer commands the page may call.
  const AccessTable& access_table() const;
  const AppContext& context() const { return *options_.context; }
  /// The content security policy of every page served.
  const std::string& policy() const;
  const std::shared_ptr<async::BlockingPool>& blocking_pool() const { return options_.blocking; }
  /// Runs an application command (the access check already passed); false when unknown. Before
  /// the state is registered a known command is held and runs once it is.
  bool dispatch(Invocation inv);
  /// The main window's close button: answers whether the window closes (the process then ends).
  bool close_request();

  struct Impl;

private:
  explicit GtkShell(GtkShellOptions options);
  GtkShellOptions options_;
  std::shared_ptr<AppState> state_;
  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_widget_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkAppWindow> main_;
  std::unique_ptr<Impl> impl_;
  int exit_code_ = 0;
  bool running_ = false;
  bool exit_requested_ = false;
};

}  // namespace tw::shell
