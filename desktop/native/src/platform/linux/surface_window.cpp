#include "platform/linux/surface_window.hpp"

#include <gdk/gdkx.h>

#include <cmath>
#include <cstdint>

#include "platform/linux/gtk_shell.hpp"
#include "tw/input/scan_codes.hpp"

namespace tw::shell {
namespace {

// X key codes are the kernel's input key codes + 8 on X servers with the evdev key map (Xorg,
// Xvfb and Xwayland alike); scan codes come from the injector's one table.
constexpr guint kEvdevOffset = 8;

// A notch is 120 wheel units, positive away from the user and to the right.
constexpr std::int32_t kNotch = 120;

class GtkSurfaceWindow final : public SurfaceWindow {
public:
  GtkSurfaceWindow(GtkOverlay* overlay, std::weak_ptr<SurfaceState> state)
      : overlay_(overlay), state_(std::move(state)) {
    // Held until this window goes: the owner's window may be destroyed first.
    g_object_ref(overlay_);
    area_ = gtk_drawing_area_new();
    g_object_ref_sink(area_);
    gtk_widget_set_can_focus(area_, TRUE);
    gtk_widget_set_no_show_all(area_, TRUE);  // shown by placements only
    gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                     GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                     GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
    g_object_set_data(G_OBJECT(area_), "tw-surface-window", this);
    g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(on_motion), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(area_, "scroll-event", G_CALLBACK(on_scroll), this);
    g_signal_connect(area_, "key-press-event", G_CALLBACK(on_key), this);
    g_signal_connect(area_, "key-release-event", G_CALLBACK(on_key), this);
    g_signal_connect(area_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    position_handler_ = g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
    gtk_overlay_add_overlay(overlay_, area_);
  }

  ~GtkSurfaceWindow() override {
    // A destroyed owner has dropped its handlers already.
    if (g_signal_handler_is_connected(overlay_, position_handler_))
      g_signal_handler_disconnect(overlay_, position_handler_);
    if (GtkWidget* parent = gtk_widget_get_parent(area_)) gtk_container_remove(GTK_CONTAINER(parent), area_);
    g_object_set_data(G_OBJECT(area_), "tw-surface-window", nullptr);
    g_signal_handlers_disconnect_by_data(area_, this);
    g_object_unref(area_);
    g_object_unref(overlay_);
  }

  void place(PixelRect rect) override {
    rect_ = rect;
    if (rect.w <= 0 || rect.h <= 0) {
      // Nothing of the picture could show; a widget cannot be empty, so it goes away instead.
      gtk_widget_hide(area_);
      return;
    }
    gtk_widget_show(area_);
    gtk_widget_queue_resize(area_);  // the overlay asks for the new place
    gtk_widget_queue_draw(area_);
  }
  void hide() override { gtk_widget_hide(area_); }
  void invalidate() override { gtk_widget_queue_draw(area_); }
  std::pair<std::int32_t, std::int32_t> client_size() const override {
    const int s = scale();
    return {gtk_widget_get_allocated_width(area_) * s, gtk_widget_get_allocated_height(area_) * s};
  }
  void take_focus() override { gtk_widget_grab_focus(area_); }
  std::int64_t handle() const override { return xid(gtk_widget_get_window(area_)); }
  std::int64_t owner_handle() const override {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(overlay_));
    return xid(top != nullptr ? gtk_widget_get_window(top) : nullptr);
  }

  GtkWidget* widget() const { return area_; }

private:
  int scale() const { return std::max(gtk_widget_get_scale_factor(area_), 1); }

  // The X window's id where the window has one of its own (the main window), else the address
  // of GDK's window (the surface is drawn into its owner's X window).
  static std::int64_t xid(GdkWindow* w) {
    if (w == nullptr) return 0;
    if (!GDK_IS_X11_WINDOW(w) || !gdk_window_has_native(w))
      return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(w));
    return static_cast<std::int64_t>(gdk_x11_window_get_xid(w));
  }

  static std::shared_ptr<SurfaceState> state_of(gpointer data) {
    return static_cast<GtkSurfaceWindow*>(data)->state_.lock();
  }

  // Physical pixel of a point given in the widget's logical pixels.
  static std::int32_t physical(double logical, int scale) {
    return static_cast<std::int32_t>(std::floor(logical * scale));
  }

  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<GtkSurfaceWindow*>(data);
    if (widget != self->area_) return FALSE;
    // The placement is in physical pixels; GTK lays widgets out in logical ones.
    const int s = self->scale();
    allocation->x = self->rect_.x / s;
    allocation->y = self->rect_.y / s;
    allocation->width = std::max(self->rect_.w / s, 1);
    allocation->height = std::max(self->rect_.h / s, 1);
    return TRUE;
  }

  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto state = state_of(data);
    const int s = std::max(gtk_widget_get_scale_factor(widget), 1);
    const std::int32_t cw = gtk_widget_get_allocated_width(widget) * s;
    const std::int32_t ch = gtk_widget_get_allocated_height(widget) * s;
    cairo_save(cr);
    cairo_scale(cr, 1.0 / s, 1.0 / s);  // work in physical pixels
    auto draw = [cr, cw, ch](const SurfacePicture* picture, PixelRect dest) -> std::int64_t {
      // Black around the picture only: the picture covers the rest.
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      cairo_rectangle(cr, 0, 0, cw, ch);
      if (picture != nullptr && dest.w > 0 && dest.h > 0) cairo_rectangle(cr, dest.x, dest.y, dest.w, dest.h);
      cairo_fill(cr);
      if (picture == nullptr || dest.w <= 0 || dest.h <= 0) return 0;
      // The picture's own bytes, drawn where they lie: no copy on this side.
      cairo_surface_t* image = cairo_image_surface_create_for_data(
          const_cast<unsigned char*>(picture->data.data()), CAIRO_FORMAT_RGB24, static_cast<int>(picture->width),
          static_cast<int>(picture->height), static_cast<int>(picture->width * 4));
      std::int64_t rows = 0;
      if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        cairo_save(cr);
        cairo_rectangle(cr, dest.x, dest.y, dest.w, dest.h);
        cairo_clip(cr);
        cairo_translate(cr, dest.x, dest.y);
        const bool one_to_one = dest.w == std::int32_t(picture->width) && dest.h == std::int32_t(picture->height);
        if (!one_to_one) cairo_scale(cr, double(dest.w) / picture->width, double(dest.h) / picture->height);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_pattern_t* source = cairo_get_source(cr);
        cairo_pattern_set_filter(source, one_to_one ? CAIRO_FILTER_FAST : CAIRO_FILTER_BILINEAR);
        cairo_pattern_set_extend(source, CAIRO_EXTEND_PAD);  // edges are not blended with nothing
        cairo_paint(cr);
        cairo_restore(cr);
        if (cairo_status(cr) == CAIRO_STATUS_SUCCESS) rows = picture->height;
      }
      // Nothing may keep reading the bytes once the frame lock is released.
      cairo_surface_finish(image);
      cairo_surface_destroy(image);
      return rows;
    };
    if (state) state->paint(cw, ch, draw);
    else (void)draw(nullptr, {});
    cairo_restore(cr);
    return TRUE;
  }

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    if (auto state = state_of(data)) {
      const int s = std::max(gtk_widget_get_scale_factor(widget), 1);
      state->pointer_moved(physical(event->x, s), physical(event->y, s));
    }
    return TRUE;
  }

  static gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    // Double and triple presses are extra notices after the plain presses, which count alone.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
    std::uint8_t button = 0;
    switch (event->button) {
      case 1: button = 0; break;
      case 3: button = 1; break;
      case 2: button = 2; break;
      case 8: button = 3; break;
      case 9: button = 4; break;
      default: return TRUE;  // the wheel's buttons come as scroll events
    }
    if (auto state = state_of(data)) {
      const int s = std::max(gtk_widget_get_scale_factor(widget), 1);
      state->button(physical(event->x, s), physical(event->y, s), button, event->type == GDK_BUTTON_PRESS);
    }
    return TRUE;
  }

  static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    std::int32_t dx = 0, dy = 0;
    switch (event->direction) {
      case GDK_SCROLL_UP: dy = kNotch; break;
      case GDK_SCROLL_DOWN: dy = -kNotch; break;
      case GDK_SCROLL_LEFT: dx = -kNotch; break;
      case GDK_SCROLL_RIGHT: dx = kNotch; break;
      case GDK_SCROLL_SMOOTH:
        // Smooth deltas count notches, positive down and right.
        dx = static_cast<std::int32_t>(std::lround(event->delta_x * kNotch));
        dy = static_cast<std::int32_t>(std::lround(-event->delta_y * kNotch));
        break;
    }
    auto state = state_of(data);
    if (state && dx != 0) state->wheel(dx, 0);
    if (state && dy != 0) state->wheel(0, dy);
    return TRUE;
  }

  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    // Every key stays on the surface: window shortcuts and focus moves would be the remote PC's.
    if (event->hardware_keycode < kEvdevOffset) return TRUE;
    auto code = input::scan_from_evdev(event->hardware_keycode - kEvdevOffset);
    if (!code) return TRUE;
    if (auto state = state_of(data)) state->key(code->scan, code->extended, event->type == GDK_KEY_PRESS);
    return TRUE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    if (auto state = state_of(data)) state->focus_lost();
    return FALSE;
  }

  GtkOverlay* overlay_;
  std::weak_ptr<SurfaceState> state_;
  GtkWidget* area_ = nullptr;
  gulong position_handler_ = 0;
  PixelRect rect_;
};

}  // namespace

std::unique_ptr<SurfaceWindow> create_gtk_surface_window(GtkOverlay* overlay, std::shared_ptr<SurfaceState> state) {
  if (overlay == nullptr) return nullptr;
  return std::make_unique<GtkSurfaceWindow>(overlay, state);
}

SurfaceHost gtk_surface_host(GtkShell& shell) {
  SurfaceHost host;
  host.post_to_main = [&shell](std::function<void()> work) { shell.post_to_main(std::move(work)); };
  host.create_window = [](AppWindow& owner, std::shared_ptr<SurfaceState> state) -> std::unique_ptr<SurfaceWindow> {
    auto* window = dynamic_cast<GtkAppWindow*>(&owner);
    if (window == nullptr) return nullptr;
    return create_gtk_surface_window(window->overlay(), std::move(state));
  };
  return host;
}

GtkWidget* gtk_surface_widget(SurfaceWindow* window) {
  auto* w = dynamic_cast<GtkSurfaceWindow*>(window);
  return w != nullptr ? w->widget() : nullptr;
}

}  // namespace tw::shell
