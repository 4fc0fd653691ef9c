#pragma once
/// The window layer on GTK 3 and WebKitGTK: the frameless main window with its web view, the
/// app's own URI scheme serving the embedded front end, the page-to-native bridge, the drag
/// region and the notification-area icon. Everything here runs on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "shell/dispatcher.hpp"

namespace tw::shell {

/// The origin the front end is served from; commands are accepted only from it.
inline constexpr std::string_view kAppScheme = "tarnwick";
inline constexpr std::string_view kAppOrigin = "tarnwick://app";

/// Whether `uri` lies in the app's own origin.
bool is_app_uri(std::string_view uri);

class GtkShell;

/// A GTK window holding one web view, known by its label.
class GtkAppWindow final : public AppWindow {
public:
  GtkAppWindow(std::string label, GtkWindow* window) : label_(std::move(label)), window_(window) {}
  std::string_view label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<bool> is_maximized() override;
  Result<void> set_focus() override;

  GtkWindow* gtk() const { return window_; }
  /// The overlay over the window's web view, where the video surface lies.
  GtkOverlay* overlay() const { return overlay_; }
  void set_overlay(GtkOverlay* overlay) { overlay_ = overlay; }
  bool minimized() const { return minimized_; }

  /// The last primary press on the web view, which a drag from the page starts from.
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press;
  bool minimized_ = false;
  /// Moves started from the page's drag region.
  int drags_started = 0;

private:
  std::string label_;
  GtkWindow* window_;
  GtkOverlay* overlay_ = nullptr;
};

struct GtkShellOptions {
  const AppContext* context = nullptr;
  /// Where the web view keeps its storage (local storage survives restarts).
  std::filesystem::path web_data_dir;
  boost::asio::any_io_executor runtime;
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

  void register_state(std::shared_ptr<AppState> state) { state_ = std::move(state); }
  /// Builds the notification-area icon from the default window icon; "no icon" without one.
  /// The icon file is written into `icon_dir`.
  Result<void> build_tray(const std::filesystem::path& icon_dir);
  /// Shows the main window (unless `hidden`) and loads the start page.
  void start(bool hidden);
  /// Runs the event loop until `exit`; answers the exit code.
  int run();

  WebKitWebView* view() const { return view_; }
  GtkAppWindow& window() { return *main_; }
  WebKitWebContext* web_context() const { return web_context_; }
  /// The tray menu, for tests: items carry their id in the "tw-item-id" data key.
  GtkMenu* tray_menu() const { return tray_menu_; }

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
  std::optional<int> exit_requested() const {
    return exit_requested_ ? std::optional<int>(exit_code_) : std::nullopt;
  }

  /// Which layer commands the page may call.
  const AccessTable& access_table() const;
  /// Runs an application command (the access check already passed); false when unknown.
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
  GtkMenu* tray_menu_ = nullptr;
  int exit_code_ = 0;
  bool running_ = false;
  bool exit_requested_ = false;
};

}  // namespace tw::shell
