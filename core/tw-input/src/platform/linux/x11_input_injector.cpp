// Input injection through XTest. Pointer positions are mapped over the target rectangle in
// root-window pixels; keys go through the scan-code table; text is typed on spare key codes
// bound to the characters' keysyms.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "tw/common/utf8.hpp"
#include "tw/input/input_injector.hpp"
#include "tw/input/scan_codes.hpp"
#include "tw/x11support/x11_support.hpp"

namespace tw::input {
namespace {

constexpr std::int32_t kWheelLimit = 12000;
constexpr std::int32_t kNotch = 120;
constexpr std::size_t kMaxTextUnits = 512;

unsigned x_button(MouseButton b) {
  switch (b) {
    case MouseButton::left: return 1;
    case MouseButton::middle: return 2;
    case MouseButton::right: return 3;
    case MouseButton::x1: return 8;
    case MouseButton::x2: return 9;
  }
  return 1;
}

KeySym keysym_for(char32_t cp) {
  switch (cp) {
    case U'\b': return XK_BackSpace;
    case U'\t': return XK_Tab;
    case U'\n':
    case U'\r': return XK_Return;
    case 0x1B: return XK_Escape;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) return NoSymbol;
  if (cp < 0x7F || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);  // Latin-1 keysyms
  return static_cast<KeySym>(0x01000000u | cp);
}

class X11InputInjector final : public InputInjector {
public:
  explicit X11InputInjector(std::string display) : display_(std::move(display)) {}

  ~X11InputInjector() override {
    release_all();
    std::lock_guard lock(x_mutex_);
    if (dpy_) {
      restore_spares();
      XSync(dpy_.get(), False);
    }
  }

  Result<void> move_pointer(const PointerRect& rect, std::uint16_t x, std::uint16_t y) override {
    std::lock_guard lock(x_mutex_);
    if (auto c = connect(1); !c) return c;
    Display* d = dpy_.get();
    PointerRect r = rect;
    if (r.width == 0) {
      // The whole desktop: the root window's size as its last change told it (RandR may have
      // resized it), read without a round trip to the server.
      follow_root_size();
      r = {0, 0, root_width_, root_height_};
    }
    const double span_x = r.width > 0 ? double(r.width) - 1 : 0;
    const double span_y = r.height > 0 ? double(r.height) - 1 : 0;
    const double px = r.x + (x / 65535.0) * span_x;
    const double py = r.y + (y / 65535.0) * span_y;
    const int ix = static_cast<int>(std::clamp(std::round(px), -2147483648.0, 2147483647.0));
    const int iy = static_cast<int>(std::clamp(std::round(py), -2147483648.0, 2147483647.0));
    return flush_counted(XTestFakeMotionEvent(d, DefaultScreen(d), ix, iy, CurrentTime) ? 1 : 0, 1);
  }

  Result<void> button(MouseButton b, bool down) override {
    {
      std::lock_guard lock(x_mutex_);
      if (auto c = connect(1); !c) return c;
      int sent = XTestFakeButtonEvent(dpy_.get(), x_button(b), down ? True : False, CurrentTime) ? 1 : 0;
      if (auto r = flush_counted(sent, 1); !r) return r;
    }
    std::lock_guard lock(held_mutex_);
    if (down) {
      buttons_.insert(b);
    } else {
      buttons_.erase(b);
    }
    return {};
  }

  Result<void> wheel(std::int32_t dx, std::int32_t dy) override {
    dx = std::clamp(dx, -kWheelLimit, kWheelLimit);
    dy = std::clamp(dy, -kWheelLimit, kWheelLimit);
    if (dx == 0 && dy == 0) return {};
    std::lock_guard lock(x_mutex_);
    // X has whole notches only (buttons 4 to 7); the rest of a partial notch waits for the next
    // turn in the same direction.
    const int vertical = take_notches(wheel_y_, dy);
    const int horizontal = take_notches(wheel_x_, dx);
    const int total = 2 * (std::abs(vertical) + std::abs(horizontal));
    if (total == 0) return {};
    if (auto c = connect(total); !c) return c;
    int sent = 0;
    Display* d = dpy_.get();
    auto click = [&](unsigned button, int count) {
      for (int i = 0; i < count; ++i) {
        sent += XTestFakeButtonEvent(d, button, True, CurrentTime) ? 1 : 0;
        sent += XTestFakeButtonEvent(d, button, False, CurrentTime) ? 1 : 0;
      }
    };
    click(vertical > 0 ? 4 : 5, std::abs(vertical));
    click(horizontal > 0 ? 7 : 6, std::abs(horizontal));
    return flush_counted(sent, total);
  }

  Result<void> key(std::uint16_t scan, bool extended, bool down) override {
    auto evdev = evdev_from_scan({scan, extended});
    if (!evdev) {
      char text[64];
      std::snprintf(text, sizeof text, "no key for scan code 0x%s%02X", extended ? "E0" : "", scan);
      return fail(text);
    }
    {
      std::lock_guard lock(x_mutex_);
      if (auto c = connect(1); !c) return c;
      const unsigned keycode = *evdev + 8;
      int min_kc = 0, max_kc = 0;
      XDisplayKeycodes(dpy_.get(), &min_kc, &max_kc);
      if (keycode < static_cast<unsigned>(min_kc) || keycode > static_cast<unsigned>(max_kc)) {
        return fail("no key for scan code on this X server");
      }
      int sent = XTestFakeKeyEvent(dpy_.get(), keycode, down ? True : False, CurrentTime) ? 1 : 0;
      if (auto r = flush_counted(sent, 1); !r) return r;
    }
    std::lock_guard lock(held_mutex_);
    if (down) {
      keys_.insert({scan, extended});
    } else {
      keys_.erase({scan, extended});
    }
    return {};
  }

  Result<void> text(std::string_view text) override {
    std::vector<KeySym> syms;
    std::size_t units = 0;
    for (char32_t cp : common::decode_utf8_lossy(text)) {
      const std::size_t width = cp > 0xFFFF ? 2 : 1;
      if (units + width > kMaxTextUnits) break;
      units += width;
      if (KeySym ks = keysym_for(cp); ks != NoSymbol) syms.push_back(ks);
    }
    if (syms.empty()) return {};
    std::lock_guard lock(x_mutex_);
    const int total = static_cast<int>(2 * syms.size());
    if (auto c = connect(total); !c) return c;
    Display* d = dpy_.get();
    int sent = 0;
    std::set<KeyCode> used_now;
    for (KeySym ks : syms) {
      KeyCode kc = bind(ks, used_now);
      if (kc == 0) continue;
      used_now.insert(kc);
      sent += XTestFakeKeyEvent(d, kc, True, CurrentTime) ? 1 : 0;
      sent += XTestFakeKeyEvent(d, kc, False, CurrentTime) ? 1 : 0;
    }
    return flush_counted(sent, total);
  }

  void release_all() override {
    std::set<std::pair<std::uint16_t, bool>> keys;
    std::set<MouseButton> buttons;
    {
      std::lock_guard lock(held_mutex_);
      keys.swap(keys_);
      buttons.swap(buttons_);
    }
    std::lock_guard lock(x_mutex_);
    if (!dpy_ || tw::x11::connection_lost(dpy_.get())) return;
    Display* d = dpy_.get();
    for (const auto& [scan, extended] : keys) {
      if (auto evdev = evdev_from_scan({scan, extended})) XTestFakeKeyEvent(d, *evdev + 8, False, CurrentTime);
    }
    for (MouseButton b : buttons) XTestFakeButtonEvent(d, x_button(b), False, CurrentTime);
    restore_spares();
    XFlush(d);
  }

private:
  // Takes the root window's size changes from the events already received. Caller holds x_mutex_.
  void follow_root_size() {
    Display* d = dpy_.get();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ConfigureNotify && ev.xconfigure.window == DefaultRootWindow(d)) {
        root_width_ = static_cast<std::uint32_t>(std::max(ev.xconfigure.width, 1));
        root_height_ = static_cast<std::uint32_t>(std::max(ev.xconfigure.height, 1));
      }
    }
  }

  static int take_notches(std::int32_t& rest, std::int32_t delta) {
    if (delta == 0) return 0;
    if ((rest < 0) != (delta < 0)) rest = 0;  // a turn the other way starts afresh
    rest += delta;
    const int notches = rest / kNotch;
    rest -= notches * kNotch;
    return notches;
  }

  std::string failure(int sent, int total, const char* why) const {
    std::string t = "XTest injected " + std::to_string(sent) + " of " + std::to_string(total) + " events";
    if (why != nullptr) t.append(" (").append(why).append(")");
    return t;
  }

  // Connects on first use and again after a lost connection. Caller holds x_mutex_.
  Result<void> connect(int events) {
    if (dpy_ && !tw::x11::connection_lost(dpy_.get())) return {};
    dpy_.reset();
    spares_.clear();
    bound_.clear();
    if (tw::x11::no_display_configured(display_)) return fail(failure(0, events, "no X display"));
    auto dpy = tw::x11::open_display(display_);
    if (!dpy) return fail(failure(0, events, "no X display"));
    int ev, err, major, minor;
    if (!XTestQueryExtension(dpy->get(), &ev, &err, &major, &minor)) {
      return fail(failure(0, events, "the X server has no XTest extension"));
    }
    // Fake input must not be stopped by another client's server grab.
    XTestGrabControl(dpy->get(), True);
    // The root's size once, then its changes as events: moves never wait for the server.
    Display* d = dpy->get();
    XSelectInput(d, DefaultRootWindow(d), StructureNotifyMask);
    Window root_ret;
    int gx, gy;
    unsigned gw = 1, gh = 1, gb, gd;
    XGetGeometry(d, DefaultRootWindow(d), &root_ret, &gx, &gy, &gw, &gh, &gb, &gd);
    root_width_ = gw;
    root_height_ = gh;
    dpy_ = std::move(*dpy);
    find_spares();
    return {};
  }

  Result<void> flush_counted(int sent, int total) {
    XFlush(dpy_.get());
    if (tw::x11::connection_lost(dpy_.get())) return fail(failure(0, total, "the X connection was lost"));
    if (sent != total) return fail(failure(sent, total, nullptr));
    return {};
  }

  // Key codes with no keysym at all are free for typing characters the keymap lacks.
  void find_spares() {
    Display* d = dpy_.get();
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(d, &min_kc, &max_kc);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    if (map == nullptr) return;
    for (int kc = min_kc; kc <= max_kc; ++kc) {
      const KeySym* syms = map + std::size_t(kc - min_kc) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; }))
        spares_.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
  }

  // A spare key code bound to `ks`. Bindings stay until the spare is needed for another
  // character or the input is released, so a client that reads the keymap late still finds the
  // character. Caller holds x_mutex_.
  KeyCode bind(KeySym ks, const std::set<KeyCode>& used_now) {
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
      if (it->first == ks) {
        bound_.splice(bound_.end(), bound_, it);  // most recently used last
        return it->second;
      }
    }
    Display* d = dpy_.get();
    KeyCode kc = 0;
    for (KeyCode s : spares_) {
      if (std::none_of(bound_.begin(), bound_.end(), [&](const auto& b) { return b.second == s; })) {
        kc = s;
        break;
      }
    }
    if (kc == 0) {
      if (bound_.empty()) return 0;
      auto victim =
          std::find_if(bound_.begin(), bound_.end(), [&](const auto& b) { return !used_now.contains(b.second); });
      if (victim == bound_.end()) {
        // Every spare carries a character of this text: let the server deliver what was typed
        // before rebinding the oldest one.
        XSync(d, False);
        victim = bound_.begin();
      }
      kc = victim->second;
      bound_.erase(victim);
    }
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(d, kc, 2, syms, 1);
    bound_.emplace_back(ks, kc);
    return kc;
  }

  void restore_spares() {
    if (!dpy_) return;
    for (const auto& [ks, kc] : bound_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_.get(), kc, 2, none, 1);
    }
    bound_.clear();
  }

  const std::string display_;
  std::mutex x_mutex_;  // the connection and the spare key codes
  tw::x11::DisplayPtr dpy_;
  std::vector<KeyCode> spares_;
  std::list<std::pair<KeySym, KeyCode>> bound_;
  std::int32_t wheel_x_ = 0, wheel_y_ = 0;

  std::mutex held_mutex_;
  std::set<std::pair<std::uint16_t, bool>> keys_;
  std::set<MouseButton> buttons_;

  std::uint32_t root_width_ = 1;  // guarded by x_mutex_
  std::uint32_t root_height_ = 1;
};

}  // namespace

std::shared_ptr<InputInjector> new_input_injector(std::string display) {
  return std::make_shared<X11InputInjector>(std::move(display));
}

}  // namespace tw::input
