#pragma once
/// The frameless window's chrome: the window requests of the layer, resizing at the window's
/// borders, the page's drag region (its title bar moves the window) and the window's icon.
/// Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/app_config.hpp"

namespace tw::shell {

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

/// The icon as a picture GTK takes (the caller owns the reference).
GdkPixbuf* icon_pixbuf(const Icon& icon);

/// Follows the window's minimized state.
void watch_window_state(GtkAppWindow& window);

/// Resizing at the borders of `view` and the page's drag region (a script in every page of
/// `manager`), for the window that holds the view.
void attach_window_chrome(GtkAppWindow& window, WebKitWebView* view, WebKitUserContentManager* manager);

/// Starts moving the window from the page's last primary press (the drag region's request).
void start_dragging(GtkAppWindow& window);

}  // namespace tw::shell
