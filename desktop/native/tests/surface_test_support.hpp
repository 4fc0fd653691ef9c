#pragma once
// The video surface in a real GTK window under Xvfb: a frameless main window at the screen's
// origin with an overlay over a stand-in for the page, XTest input from a connection of its own,
// the events the surface hands on recorded in order, and the screen read back.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/surface_window.hpp"
#include "surface/surface.hpp"
#include "tw/capture/testing/x_clients.hpp"
#include "web_test_support.hpp"

namespace tw::shell::testing {

using session::InputEvent;

/// One event as the surface handed it on.
struct Sent {
  std::string session;
  InputEvent event;
  friend bool operator==(const Sent&, const Sent&) = default;
};

inline Sent move(std::string s, std::uint16_t x, std::uint16_t y) {
  return {std::move(s), {InputEvent::MouseMove{x, y}}};
}
inline Sent button(std::string s, std::uint8_t b, bool down) { return {std::move(s), {InputEvent::Button{b, down}}}; }
inline Sent wheel(std::string s, std::int32_t dx, std::int32_t dy) {
  return {std::move(s), {InputEvent::Wheel{dx, dy}}};
}
inline Sent key(std::string s, std::uint16_t scan, bool ext, bool down) {
  return {std::move(s), {InputEvent::Key{scan, ext, down}}};
}

inline std::string describe(const Sent& s) {
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        std::string t = s.session + " ";
        if constexpr (std::is_same_v<E, InputEvent::MouseMove>)
          return t + "move " + std::to_string(e.x) + "," + std::to_string(e.y);
        if constexpr (std::is_same_v<E, InputEvent::Button>)
          return t + "button " + std::to_string(e.button) + (e.down ? " down" : " up");
        if constexpr (std::is_same_v<E, InputEvent::Wheel>)
          return t + "wheel " + std::to_string(e.dx) + "," + std::to_string(e.dy);
        if constexpr (std::is_same_v<E, InputEvent::Key>)
          return t + "key " + std::to_string(e.scancode) + (e.extended ? " ext" : "") + (e.down ? " down" : " up");
        return t + "text";
      },
      s.event.value);
}

inline std::string describe(const std::vector<Sent>& v) {
  std::string out;
  for (const auto& s : v) out += "  " + describe(s) + "\n";
  return out;
}

/// A BGRA picture of one colour (0xRRGGBB) per quadrant: top left, top right, bottom left,
/// bottom right.
inline session::ViewerFrame quadrants(std::uint32_t w, std::uint32_t h, std::array<std::uint32_t, 4> rgb,
                                      std::uint64_t seq = 1) {
  session::ViewerFrame f;
  f.seq = seq;
  auto picture = std::make_shared<common::Picture>();
  picture->width = w;
  picture->height = h;
  picture->data.resize(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c = rgb[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
      auto* p = &picture->data[(std::size_t(y) * w + x) * 4];
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
      p[3] = 0xFF;
    }
  f.picture = std::move(picture);
  return f;
}

/// The screen's pixels of a rectangle as 0xRRGGBB.
class Shot {
public:
  Shot(int x, int y, int w, int h) : x_(x), y_(y) {
    pixbuf_ = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  }
  ~Shot() {
    if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  /// The colour at screen pixel (sx, sy).
  std::uint32_t at(int sx, int sy) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + (sy - y_) * gdk_pixbuf_get_rowstride(pixbuf_) +
                      (sx - x_) * gdk_pixbuf_get_n_channels(pixbuf_);
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  }

private:
  int x_, y_;
  GdkPixbuf* pixbuf_ = nullptr;
};

/// Runs the main loop until every request GTK has made so far has reached the X server.
inline void settle() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

/// XTest input on a connection of its own, as a person's pointer and keyboard.
class FakeInput {
public:
  explicit FakeInput(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~FakeInput() {
    if (dpy_ == nullptr) return;
    if (repeats_) repeat_keys(capture::testing::kLongestRepeatMs, capture::testing::kLongestRepeatMs);
    XCloseDisplay(dpy_);
  }
  FakeInput(const FakeInput&) = delete;
  FakeInput& operator=(const FakeInput&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  void move_to(int x, int y) { done(XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime)); }
  void button(unsigned b, bool down) { done(XTestFakeButtonEvent(dpy_, b, down ? True : False, CurrentTime)); }
  void click(unsigned b) {
    button(b, true);
    button(b, false);
  }
  /// A key by its kernel input code (the X key code less 8).
  void key(unsigned evdev, bool down) { done(XTestFakeKeyEvent(dpy_, evdev + 8, down ? True : False, CurrentTime)); }
  /// The server's own auto-repeat: the last key pressed, held, repeats after `delay_ms`, then every
  /// `interval_ms`. (A second press of a held key is no repeat: the server drops it.)
  void repeat_keys(unsigned delay_ms, unsigned interval_ms) {
    repeats_ = true;
    done(XkbSetAutoRepeatRate(dpy_, XkbUseCoreKbd, delay_ms, interval_ms));
  }

private:
  void done(int) { XSync(dpy_, False); }
  Display* dpy_;
  bool repeats_ = false;
};

/// A frameless main window at the screen's origin: an overlay over a stand-in for the page, the
/// surface with a GTK window over it, input recorded in order.
class SurfaceRig {
public:
  explicit SurfaceRig(
      int width = 1000, int height = 700, Env env = [](std::string_view) { return std::nullopt; }) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    overlay_ = gtk_overlay_new();
    page_ = gtk_drawing_area_new();
    gtk_widget_set_can_focus(page_, TRUE);
    gtk_widget_add_events(page_, GDK_KEY_RELEASE_MASK);
    g_signal_connect(page_, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       ++*static_cast<int*>(data);
                       return TRUE;
                     }),
                     &page_key_releases);
    gtk_container_add(GTK_CONTAINER(overlay_), page_);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    owner_ = std::make_unique<GtkAppWindow>("main", GTK_WINDOW(window_));
    owner_->set_overlay(GTK_OVERLAY(overlay_));
    SurfaceHost host;
    host.post_to_main = post_to_main_thread;
    host.create_window = [overlay = GTK_OVERLAY(overlay_)](AppWindow&, std::shared_ptr<SurfaceState> state) {
      return create_gtk_surface_window(overlay, std::move(state));
    };
    surface = SurfaceState::create(pool_.get_executor(), std::move(host), std::move(env));
    surface->set_input_target([this](const std::string& id, InputEvent e) {
      std::lock_guard lock(mutex_);
      sent_.push_back({id, e});
      if (forward_) forward_(id, std::move(e));
    });
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    EXPECT_TRUE(
        pump_until([&] { return gtk_widget_get_mapped(window_) && gtk_window_is_active(GTK_WINDOW(window_)); }));
    settle();
  }
  ~SurfaceRig() {
    surface.reset();
    pool_.join();
    gtk_widget_destroy(window_);
    settle();
  }

  AppWindow& owner() { return *owner_; }
  GtkWidget* page() const { return page_; }
  GtkWidget* widget() const { return gtk_surface_widget(surface->window()); }

  /// Places `id` and waits until the surface lies where it was asked to.
  void place(const std::string& id, double x, double y, double w, double h, double dpr = 1, bool fit = true) {
    surface->place(id, native::RectIn{x, y, w, h, dpr, fit}, *owner_);
    const PixelRect want = physical_rect(x, y, w, h, dpr);
    // The overlay keeps each of its children in a window of its own: the place shows on the
    // screen, the size in the allocation.
    EXPECT_TRUE(pump_until([&] {
      GtkWidget* s = widget();
      if (s == nullptr || !gtk_widget_get_mapped(s)) return false;
      return gtk_widget_get_allocated_width(s) == want.w && gtk_widget_get_allocated_height(s) == want.h &&
             origin() == std::make_pair(int(want.x), int(want.y));
    })) << "the surface did not reach its place";
    settle();
  }

  /// Hands a frame to the surface and waits until it is on the screen.
  void show_frame(const std::string& id, const session::ViewerFrame& frame) {
    const auto before = surface->paint_count();
    surface->on_frame(id, frame);
    EXPECT_TRUE(pump_until([&] { return surface->paint_count() > before; })) << "no paint";
    settle();
  }

  /// The surface's top-left corner on the screen.
  std::pair<int, int> origin() const {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget()), &x, &y);
    return {x, y};
  }

  /// Every event handed on so far, once at least `expected` have come and the surface's queue
  /// has delivered all input GTK has received: a marker wheel turn goes through the queue behind
  /// it. (The X server delivers XTest input on its own schedule, so a round trip alone does not
  /// wait for it.) Needs a shown session.
  std::vector<Sent> take_sent(std::size_t expected = 0) {
    (void)pump_until([&] {
      std::lock_guard lock(mutex_);
      return sent_.size() >= expected;
    });
    settle();
    surface->wheel(0, kMarker);
    const bool marked = pump_until([&] {
      std::lock_guard lock(mutex_);
      return !sent_.empty() && sent_.back().event == InputEvent{InputEvent::Wheel{0, kMarker}};
    });
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(marked) << "the marker did not come through; got:\n" << describe(sent_);
    if (marked) sent_.pop_back();
    return std::exchange(sent_, {});
  }

  std::shared_ptr<SurfaceState> surface;
  /// Hands the surface's input on to `target` too (a session, say) after recording it.
  void forward_input_to(SurfaceInputTarget target) {
    std::lock_guard lock(mutex_);
    forward_ = std::move(target);
  }

  /// Keys that went up on the page (with the focus there).
  int page_key_releases = 0;

private:
  boost::asio::thread_pool pool_{1};
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* page_ = nullptr;
  std::unique_ptr<GtkAppWindow> owner_;
  static constexpr std::int32_t kMarker = 7777;
  std::mutex mutex_;
  std::vector<Sent> sent_;
  SurfaceInputTarget forward_;
};

}  // namespace tw::shell::testing
