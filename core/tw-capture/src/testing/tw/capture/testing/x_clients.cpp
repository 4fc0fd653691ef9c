/*
 * Draws known pixels on an X server, records the input that reaches a full-screen window, and
 * reads the screen back for comparison. Each window object opens a connection of its own and holds
 * it in its Impl beside the window it created, so the destructors can still send requests before
 * the connection goes. Both window factories sync before returning, so a test may act on the
 * server through another connection straight away. On the input side, drain is built on next,
 * which also keeps Xlib's keymap current while it reads events.
 */
#include "tw/capture/testing/x_clients.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

#include "tw/x11support/x11_support.hpp"

namespace tw::capture::testing {

// Red and green take the low 8 bits of x and y, and blue packs bits 8 to 11 of both, x in the low
// nibble. For (300, 5) that is red 0x2C, green 0x05 and blue 0x01, giving 0xFF2C0501. Coordinates
// 4096 apart get the same colour.
std::uint32_t pattern_pixel(int x, int y) {
  const std::uint32_t r = static_cast<std::uint32_t>(x) & 0xFF;
  const std::uint32_t g = static_cast<std::uint32_t>(y) & 0xFF;
  const std::uint32_t b =
      ((static_cast<std::uint32_t>(x) >> 8) & 0x0F) | (((static_cast<std::uint32_t>(y) >> 8) & 0x0F) << 4);
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

// Rows must have no padding: with width 10, pixel (3, 2) starts at byte (2 * 10 + 3) * 4 = 92.
// Nothing is bounds-checked, so the caller must keep (x, y) inside the picture.
std::uint32_t bgra_at(std::span<const std::uint8_t> pixels, std::uint32_t width, int x, int y) {
  const std::uint8_t* p = pixels.data() + (std::size_t(y) * width + static_cast<std::size_t>(x)) * 4;
  return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

struct PatternWindow::Impl {
  tw::x11::DisplayPtr dpy;
  Window window = 0;
  Pixmap pixmap = 0;
  std::uint32_t width = 0, height = 0;
};

PatternWindow::PatternWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PatternWindow::PatternWindow(PatternWindow&&) noexcept = default;
PatternWindow::~PatternWindow() {
  // A moved-from object has a null impl_ and owns nothing on the server.
  if (!impl_) return;
  Display* d = impl_->dpy.get();
  XDestroyWindow(d, impl_->window);
  XFreePixmap(d, impl_->pixmap);
  XSync(d, False);
}

static Result<PatternWindow> show_window(const std::string& display, int x, int y, std::uint32_t width,
                                         std::uint32_t height, std::optional<std::uint32_t> solid) {
  auto dpy = tw::x11::open_display(display);
  if (!dpy) return std::unexpected(dpy.error());
  auto impl = std::make_unique<PatternWindow::Impl>();
  Display* d = dpy->get();
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  impl->width = width;
  impl->height = height;
  impl->pixmap = XCreatePixmap(d, root, width, height, 24);
  std::vector<std::uint32_t> data(std::size_t(width) * height);
  for (std::uint32_t j = 0; j < height; ++j) {
    for (std::uint32_t i = 0; i < width; ++i) {
      // The window's own offset is added, so a window at (100, 50) starts with pattern_pixel(100,
      // 50), stored as 0x643200. The mask applies to the pattern alone; a solid colour is stored
      // as passed.
      data[std::size_t(j) * width + i] =
          solid ? *solid : pattern_pixel(x + static_cast<int>(i), y + static_cast<int>(j)) & 0xFFFFFF;
    }
  }
  // XCreateImage does not copy the pixels, so data must outlive the XPutImage below. Passing 0
  // bytes per line lets Xlib work out the row length from the width.
  XImage* img = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(data.data()), width,
                             height, 32, 0);
  GC gc = XCreateGC(d, impl->pixmap, 0, nullptr);
  XPutImage(d, impl->pixmap, gc, img, 0, 0, 0, 0, width, height);
  XFreeGC(d, gc);
  // The vector owns the pixels; XDestroyImage would otherwise call free on them.
  img->data = nullptr;
  XDestroyImage(img);
  XSetWindowAttributes attrs{};
  // Keeps a window manager from moving, resizing or framing the window, which would shift the
  // pattern off its coordinates.
  attrs.override_redirect = True;
  attrs.background_pixmap = impl->pixmap;
  impl->window = XCreateWindow(d, root, x, y, width, height, 0, 24, InputOutput, DefaultVisual(d, screen),
                               CWOverrideRedirect | CWBackPixmap, &attrs);
  XMapRaised(d, impl->window);
  XSync(d, False);
  impl->dpy = std::move(*dpy);
  return PatternWindow(std::move(impl));
}

Result<PatternWindow> PatternWindow::show(const std::string& display, int x, int y, std::uint32_t width,
                                          std::uint32_t height) {
  return show_window(display, x, y, width, height, std::nullopt);
}

Result<PatternWindow> PatternWindow::show_solid(const std::string& display, int x, int y, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t rgb) {
  return show_window(display, x, y, width, height, rgb);
}

// Replaces the background pixmap, so later exposures repaint this colour and the pattern does not
// come back. Setting the background alone changes nothing on screen; XClearWindow does the
// painting.
void PatternWindow::fill(std::uint32_t rgb) {
  Display* d = impl_->dpy.get();
  XSetWindowBackground(d, impl_->window, rgb);
  XClearWindow(d, impl_->window);
  XSync(d, False);
}

struct InputRecorder::Impl {
  tw::x11::DisplayPtr dpy;
  Window window = 0;
  int xkb_event = -1;  // the keyboard extension's event type
};

InputRecorder::InputRecorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputRecorder::InputRecorder(InputRecorder&&) noexcept = default;
InputRecorder::~InputRecorder() {
  if (!impl_) return;
  XDestroyWindow(impl_->dpy.get(), impl_->window);
  XSync(impl_->dpy.get(), False);
}

Result<InputRecorder> InputRecorder::start(const std::string& display) {
  auto dpy = tw::x11::open_display(display);
  if (!dpy) return std::unexpected(dpy.error());
  Display* d = dpy->get();
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  XWindowAttributes ra;
  XGetWindowAttributes(d, root, &ra);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0x202020;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  Window w =
      XCreateWindow(d, root, 0, 0, static_cast<unsigned>(ra.width), static_cast<unsigned>(ra.height), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(d, w);
  XSync(d, False);
  // Must follow XMapRaised, since X rejects focus on a window that is not viewable.
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  // Xlib keeps a copy of the keymap that only the keyboard extension's map events update (core
  // MappingNotify does not reach a client that uses the extension): without them every key code
  // rebound after the first lookup would keep reading the keysym it had then.
  int xkb_event = 0;
  {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &xkb_event, &error, &major, &minor)) {
      return fail("the X server has no keyboard extension");
    }
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  }
  // Puts the map event selection into effect before returning, so a key code rebound by another
  // client afterwards is reported here.
  XSync(d, False);
  auto impl = std::make_unique<Impl>();
  impl->xkb_event = xkb_event;
  impl->dpy = std::move(*dpy);
  impl->window = w;
  return InputRecorder(std::move(impl));
}

std::optional<InputRecord> InputRecorder::next(std::chrono::milliseconds wait) {
  Display* d = impl_->dpy.get();
  // Fixed once, so motion and keymap events skipped below do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // Queued events are handled before the deadline is checked, so even a zero wait returns a
    // record that is already there.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      InputRecord r;
      // The cast relies on start having selected only map notifications for this event type.
      if (ev.type == impl_->xkb_event) {
        XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&ev));
        continue;
      }
      switch (ev.type) {
        case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); continue;
        case KeyPress:
        case KeyRelease:
          r.kind = ev.type == KeyPress ? InputRecord::Kind::key_press : InputRecord::Kind::key_release;
          r.code = ev.xkey.keycode;
          // Group 0, level 0 ignores modifiers: Shift with the A key on a US layout still records
          // the keysym for a. Events are taken in order, so a rebinding that arrived before this
          // key is already applied.
          r.keysym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(ev.xkey.keycode), 0, 0);
          r.x_root = ev.xkey.x_root;
          r.y_root = ev.xkey.y_root;
          return r;
        case ButtonPress:
        case ButtonRelease:
          r.kind = ev.type == ButtonPress ? InputRecord::Kind::button_press : InputRecord::Kind::button_release;
          r.code = ev.xbutton.button;
          r.x_root = ev.xbutton.x_root;
          r.y_root = ev.xbutton.y_root;
          return r;
        // Motion is selected in start but dropped here, so no record of kind motion is returned.
        default: continue;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    tw::x11::wait_for_event(d, deadline);
  }
}

// Each record restarts the quiet period: with 300 ms and events at 0, 200 and 400 ms, it returns
// three records at about 700 ms.
std::vector<InputRecord> InputRecorder::drain(std::chrono::milliseconds quiet) {
  std::vector<InputRecord> out;
  while (auto r = next(quiet)) out.push_back(*r);
  return out;
}

std::pair<int, int> InputRecorder::pointer() {
  Display* d = impl_->dpy.get();
  Window root_ret, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

Result<std::vector<std::uint32_t>> read_root(const std::string& display, int x, int y, std::uint32_t width,
                                             std::uint32_t height) {
  auto dpy = tw::x11::open_display(display);
  if (!dpy) return std::unexpected(dpy.error());
  Display* d = dpy->get();
  // The rectangle must lie inside the root window, or the server answers with an error.
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
  if (img == nullptr) return fail("XGetImage of the root window failed");
  std::vector<std::uint32_t> out(std::size_t(width) * height);
  for (std::uint32_t j = 0; j < height; ++j) {
    for (std::uint32_t i = 0; i < width; ++i) {
      // The unused top byte is replaced with 0xFF, so values compare directly with pattern_pixel.
      out[std::size_t(j) * width + i] =
          0xFF000000u | (XGetPixel(img, static_cast<int>(i), static_cast<int>(j)) & 0xFFFFFF);
    }
  }
  XDestroyImage(img);
  return out;
}

// A display that cannot be opened also gives false, so false alone does not prove the server is
// up.
bool selection_has_owner(const std::string& display, const std::string& selection) {
  auto dpy = tw::x11::open_display(display);
  if (!dpy) return false;
  return XGetSelectionOwner(dpy->get(), XInternAtom(dpy->get(), selection.c_str(), False)) != None;
}

Result<void> delay_auto_repeat(const std::string& display) {
  auto dpy = tw::x11::open_display(display);
  if (!dpy) return std::unexpected(dpy.error());
  // Auto-repeat itself stays on: with it off, the server drops a second press of a held key.
  if (!XkbSetAutoRepeatRate(dpy->get(), XkbUseCoreKbd, kLongestRepeatMs, kLongestRepeatMs))
    return fail("XkbSetAutoRepeatRate failed");
  // The rate belongs to the server's keyboard and outlasts this connection, as long as the server
  // does not reset when its last client leaves; the servers XServer starts get -noreset.
  XSync(dpy->get(), False);
  return {};
}

}  // namespace tw::capture::testing
