/*
 * Gives a window without a frame what a frame would offer: borders to resize it, a title bar to
 * drag it, and the show, hide, minimize and maximize calls. A press on the web view reaches
 * on_button_press first, which stores it and either starts a resize or lets the page have it. The
 * page's script then posts a window command, and start_dragging begins the move from the stored
 * press, since a message from the page carries no GTK event. The signal handlers keep a plain
 * pointer to the GtkAppWindow, which must stay valid while they are connected.
 */
#include "platform/linux/window_chrome.hpp"

#include <vector>

namespace tw::shell {
namespace {

// Marks the page's title bar: a primary press there moves the window, the second press of a
// double click toggles maximized. Presses on clickable elements never start a drag.
constexpr const char* kDragRegionScript = R"JS((() => {
  const clickable = 'button,a,input,select,textarea,label,[contenteditable=""],[contenteditable="true"],[role="button"],[role="link"],[role="checkbox"],[role="menuitem"],[role="tab"]';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const t = e.target instanceof Element ? e.target : null;
    if (!t || !t.closest('[data-tw-drag-region]') || t.closest(clickable)) return;
    const cmd = e.detail === 2 ? 'window:toggle_maximize' : 'window:start_dragging';
    window.webkit.messageHandlers.tw.postMessage({cmd, args: {}}).catch(() => {});
  }, true);
})();)JS";

constexpr int kResizeBorder = 6;

// The one error for calls that come after window_ has become null.
Result<void> no_window() { return fail("the window is gone"); }

// Which border a point near the window's edge lies on, for resizing the frameless window.
std::optional<GdkWindowEdge> edge_at(GtkWidget* widget, double x, double y) {
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  // In a widget 800 wide, x below 6 is the left border and x from 794 up the right one.
  const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  // Corners come first because a corner point lies on two borders: (3, 2) would otherwise count as
  // plain north.
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// The default case stands for east, the one edge not listed.
const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

// Answering FALSE passes the press on to the web view, so the page's script sees it; TRUE keeps a
// press that started a resize away from the page.
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (event->button == GDK_BUTTON_PRIMARY && (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)) {
    // Stored for double presses too, in root coordinates and with the event's time, as the window
    // manager needs both to take over the pointer.
    window->last_press = GtkAppWindow::Press{event->button, static_cast<gint>(event->x_root),
                                             static_cast<gint>(event->y_root), event->time};
    // GTK reports a double click as an extra event after the plain presses, so only a plain press
    // may start a resize. A maximized or fixed-size window leaves its border to the page.
    if (event->type == GDK_BUTTON_PRESS && gtk_window_get_resizable(window->gtk()) &&
        !gtk_window_is_maximized(window->gtk())) {
      if (auto edge = edge_at(widget, event->x, event->y)) {
        gtk_window_begin_resize_drag(window->gtk(), *edge, static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
      }
    }
  }
  return FALSE;
}

// The "tw-edge-cursor" mark on the widget records that a resize cursor was set here, so it is
// cleared once on leaving the border and the page's own cursor is not reset on each move.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr) return FALSE;
  std::optional<GdkWindowEdge> edge;
  // Left empty while maximized, which also clears a resize cursor still set from before.
  if (!gtk_window_is_maximized(window->gtk())) edge = edge_at(widget, event->x, event->y);
  // Only touch the cursor at the border; elsewhere the page sets its own.
  const bool at_edge = edge.has_value();
  const bool was = g_object_get_data(G_OBJECT(widget), "tw-edge-cursor") != nullptr;
  if (at_edge) {
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gdk), cursor_name(*edge));
    gdk_window_set_cursor(gdk, c);
    // The GDK window holds its own reference. The cursor is null when the theme lacks the name.
    if (c != nullptr) g_object_unref(c);
    g_object_set_data(G_OBJECT(widget), "tw-edge-cursor", GINT_TO_POINTER(1));
  } else if (was) {
    gdk_window_set_cursor(gdk, nullptr);
    g_object_set_data(G_OBJECT(widget), "tw-edge-cursor", nullptr);
  }
  return FALSE;
}

// Reads the full new state, not the changed bits, so minimized_ is right after any state event.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  window->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

}  // namespace

Result<void> GtkAppWindow::show() {
  if (window_ == nullptr) return no_window();
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}
Result<void> GtkAppWindow::hide() {
  if (window_ == nullptr) return no_window();
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}
// A request to the window manager: minimized_ follows when the state event arrives, not when this
// returns.
Result<void> GtkAppWindow::minimize() {
  if (window_ == nullptr) return no_window();
  gtk_window_iconify(window_);
  return {};
}
Result<void> GtkAppWindow::unminimize() {
  if (window_ == nullptr) return no_window();
  gtk_window_deiconify(window_);
  return {};
}
Result<void> GtkAppWindow::maximize() {
  if (window_ == nullptr) return no_window();
  gtk_window_maximize(window_);
  return {};
}
Result<void> GtkAppWindow::unmaximize() {
  if (window_ == nullptr) return no_window();
  gtk_window_unmaximize(window_);
  return {};
}
// The error is wrapped anew because Result<void> does not convert to Result<bool>. Just after
// maximize() the answer may still be the old state.
Result<bool> GtkAppWindow::is_maximized() {
  if (window_ == nullptr) return std::unexpected(no_window().error());
  return gtk_window_is_maximized(window_) != FALSE;
}
// Presenting raises the window and also brings it back when hidden or minimized, beyond giving it
// focus.
Result<void> GtkAppWindow::set_focus() {
  if (window_ == nullptr) return no_window();
  gtk_window_present(window_);
  return {};
}

// Works on a copy of the pixels, so the icon may go before the pixbuf. Rows are packed at four
// bytes a pixel, 128 bytes for a width of 32, and rgba must hold width * 4 * height bytes. The
// caller owns the result.
GdkPixbuf* icon_pixbuf(const Icon& icon) {
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  GBytes* bytes = g_bytes_new_with_free_func(
      copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

void watch_window_state(GtkAppWindow& window) {
  g_signal_connect(window.gtk(), "window-state-event", G_CALLBACK(on_window_state), &window);
}

// Handlers connected here run before the web view's own, so last_press is already set when the
// page hears of the press. The script goes in at document start, into the top frame only; the null
// lists mean no limit by address.
void attach_window_chrome(GtkAppWindow& window, WebKitWebView* view, WebKitUserContentManager* manager) {
  gtk_widget_add_events(GTK_WIDGET(view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &window);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), &window);
  WebKitUserScript* drag = webkit_user_script_new(kDragRegionScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, drag);
  webkit_user_script_unref(drag);
}

// Does nothing before the first primary press. The press is kept afterwards, so a later call
// starts from the latest one.
void start_dragging(GtkAppWindow& window) {
  if (!window.last_press) return;
  gtk_window_begin_move_drag(window.gtk(), static_cast<gint>(window.last_press->button), window.last_press->x_root,
                             window.last_press->y_root, window.last_press->time);
  ++window.drags_started;
}

}  // namespace tw::shell
