// Screen capture on X11: monitors from RandR, pixels through MIT-SHM or XGetImage, changes from
// the Damage extension, and the desktop composed from redirected windows while privacy mode
// blanks the local screen.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "pixel_reader.hpp"
#include "tw/capture/capturer.hpp"
#include "tw/common/duration.hpp"
#include "tw/x11support/x11_support.hpp"

namespace tw::capture {
namespace {

using Clock = std::chrono::steady_clock;
using tw::x11::ErrorTrap;

std::unexpected<Error> capture_failure(CaptureError::Kind kind, std::string detail = {}, std::uint32_t monitor = 0) {
  return std::unexpected(CaptureError{kind, monitor, std::move(detail)}.to_error());
}

std::unexpected<Error> platform_failure(std::string detail) {
  return capture_failure(CaptureError::Kind::platform_failure, std::move(detail));
}

std::string atom_name(Display* dpy, Atom atom) {
  char* n = XGetAtomName(dpy, atom);
  if (n == nullptr) return {};
  std::string s(n);
  XFree(n);
  return s;
}

// RandR monitors in the server's order. Without RandR 1.5 the whole screen is one monitor.
std::vector<RawMonitor> list_raw_monitors(Display* dpy, int screen) {
  Window root = RootWindow(dpy, screen);
  std::vector<RawMonitor> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; i < n; ++i) {
      RawMonitor r;
      r.name = atom_name(dpy, m[i].name);
      r.index = static_cast<std::uint32_t>(out.size());
      r.left = m[i].x;
      r.top = m[i].y;
      r.width = m[i].width > 0 ? static_cast<std::uint32_t>(m[i].width) : 0;
      r.height = m[i].height > 0 ? static_cast<std::uint32_t>(m[i].height) : 0;
      r.primary = m[i].primary != 0;
      out.push_back(std::move(r));
    }
    if (m != nullptr) XRRFreeMonitors(m);
  } else {
    out.push_back(RawMonitor{"screen", 0, 0, 0, static_cast<std::uint32_t>(DisplayWidth(dpy, screen)),
                             static_cast<std::uint32_t>(DisplayHeight(dpy, screen)), true});
  }
  // Without a primary output set, the monitor at the desktop's origin is the primary one.
  if (std::none_of(out.begin(), out.end(), [](const RawMonitor& r) { return r.primary; })) {
    for (auto& r : out) r.primary = r.left == 0 && r.top == 0;
  }
  return out;
}

struct Rect {
  int x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
};

bool intersects(const Rect& a, int x, int y, int w, int h) {
  return x < a.x + static_cast<int>(a.w) && a.x < x + w && y < a.y + static_cast<int>(a.h) && a.y < y + h;
}

// The part of (x, y, w, h) inside `a`, in `a`'s own coordinates; the two must intersect.
Rect clip_to(const Rect& a, int x, int y, int w, int h) {
  const int x0 = std::max(x, a.x), y0 = std::max(y, a.y);
  const int x1 = std::min(x + w, a.x + static_cast<int>(a.w)), y1 = std::min(y + h, a.y + static_cast<int>(a.h));
  return {x0 - a.x, y0 - a.y, static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

// What the damage since the last grab says about the captured rectangle.
struct Changes {
  bool hit = false;         // something inside it changed
  bool known = false;       // `parts` lists every changed rectangle
  std::vector<Rect> parts;  // in the target's coordinates
};

// Grabs whose changed rectangles are kept: a picture last brought up to date longer ago than
// that is converted whole.
constexpr std::size_t kChangeHistory = 8;

class X11Capturer final : public Capturer {
public:
  X11Capturer(tw::x11::DisplayPtr dpy, std::vector<RawMonitor> monitors, CaptureTier tier, common::PixelFormat format)
      : dpy_(std::move(dpy)),
        screen_(DefaultScreen(dpy_.get())),
        root_(RootWindow(dpy_.get(), screen_)),
        monitors_(std::move(monitors)),
        tier_(tier),
        format_(format) {
    Display* d = dpy_.get();
    privacy_atom_ =
        XInternAtom(d, (std::string(tw::x11::kPrivacySelectionPrefix) + std::to_string(screen_)).c_str(), False);
    overlay_atom_ = XInternAtom(d, tw::x11::kPrivacyOverlayProperty, False);
    int error_base = 0;
    if (XDamageQueryExtension(d, &damage_event_, &error_base)) {
      damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
    }
    int fixes_event = 0;
    if (XFixesQueryExtension(d, &fixes_event, &error_base)) parts_ = XFixesCreateRegion(d, nullptr, 0);
    int render_event = 0;
    have_render_ = XRenderQueryExtension(d, &render_event, &error_base);
    int composite_event = 0;
    have_composite_ = XCompositeQueryExtension(d, &composite_event, &error_base);
  }

  ~X11Capturer() override {
    Display* d = dpy_.get();
    reader_.reset();
    free_compose();
    if (parts_ != 0) XFixesDestroyRegion(d, parts_);
    if (damage_ != 0) XDamageDestroy(d, damage_);
  }

  Result<void> open_monitor(std::uint32_t index) {
    Display* d = dpy_.get();
    auto current = list_raw_monitors(d, screen_);
    auto it = std::find_if(current.begin(), current.end(), [&](const RawMonitor& m) { return m.index == index; });
    if (it == current.end()) return capture_failure(CaptureError::Kind::no_such_monitor, {}, index);
    // Only the part of the monitor inside the screen can be read.
    int sw = DisplayWidth(d, screen_), sh = DisplayHeight(d, screen_);
    Window root_ret;
    int gx, gy;
    unsigned gw, gh, gb, gd;
    if (XGetGeometry(d, root_, &root_ret, &gx, &gy, &gw, &gh, &gb, &gd)) {
      sw = static_cast<int>(gw);
      sh = static_cast<int>(gh);
    }
    int x0 = std::max(it->left, 0), y0 = std::max(it->top, 0);
    int x1 = std::min<long long>(static_cast<long long>(it->left) + it->width, sw);
    int y1 = std::min<long long>(static_cast<long long>(it->top) + it->height, sh);
    if (x1 <= x0 || y1 <= y0) return platform_failure("monitor " + std::to_string(index) + " lies outside the screen");
    Rect target{x0, y0, static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
    auto reader = x11::open_pixel_reader(d, screen_, tier_, target.w, target.h);
    if (!reader) return platform_failure(reader.error().text());
    reader_ = std::move(*reader);
    target_ = target;
    index_ = index;
    first_ = true;
    previous_.reset();
    history_.clear();
    free_compose();
    return {};
  }

  std::vector<MonitorInfo> monitors() const override {
    std::vector<MonitorInfo> out;
    for (const auto& m : monitors_) out.push_back(m.info());
    return out;
  }
  std::vector<RawMonitor> raw_monitors() const override { return monitors_; }
  std::uint32_t current_monitor() const override { return index_; }

  Result<void> select_monitor(std::uint32_t index) override {
    // Keeps the old state when the new monitor cannot be opened.
    auto old_reader = std::move(reader_);
    Rect old_target = target_;
    std::uint32_t old_index = index_;
    if (auto r = open_monitor(index); !r) {
      reader_ = std::move(old_reader);
      target_ = old_target;
      index_ = old_index;
      return r;
    }
    return {};
  }

  Result<std::optional<CapturedFrame>> grab(std::chrono::nanoseconds timeout) override {
    Display* d = dpy_.get();
    // Whole milliseconds, saturated at the largest 32-bit count.
    auto ms = std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), 0,
                                    4'294'967'295LL);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      if (tw::x11::connection_lost(d)) return platform_failure("the connection to the X server was lost");
      drain_events();
      const bool composing = privacy_active();
      if (composing != composing_) {
        composing_ = composing;
        first_ = true;  // the source changed: the next picture is new whatever it shows
      }
      if (damage_ != 0 && !composing_) {
        const Changes changes = take_damage();
        if (first_ || changes.hit) {
          const bool whole = first_ || !changes.known;
          first_ = false;
          auto frame = read_frame(root_, target_.x, target_.y, whole ? nullptr : &changes.parts);
          // Privacy mode started while the screen was read: that picture may be the black one.
          if (frame && *frame && privacy_active() != composing_) continue;
          return frame;
        }
        if (Clock::now() >= deadline) return std::optional<CapturedFrame>{};
        tw::x11::wait_for_event(d, deadline);
        continue;
      }
      // Without change notifications: copy, compare with the previous picture, poll.
      Drawable source = root_;
      int sx = target_.x, sy = target_.y;
      if (composing_) {
        if (!compose()) return platform_failure("cannot compose the desktop while privacy mode is on");
        source = compose_pixmap_;
        sx = sy = 0;
      }
      auto read = fetch(source, sx, sy);
      if (!read) return std::unexpected(read.error());
      if (*read == Read::lost) return std::optional<CapturedFrame>{};
      if (privacy_active() != composing_) continue;  // privacy mode changed while we read: read again
      auto picture = convert(nullptr);
      if (first_ || !previous_ || previous_->data.size() != picture->data.size() ||
          std::memcmp(previous_->data.data(), picture->data.data(), picture->data.size()) != 0) {
        first_ = false;
        previous_ = picture;
        return make_frame(std::move(picture));
      }
      auto now = Clock::now();
      if (now >= deadline) return std::optional<CapturedFrame>{};
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(4)));
    }
  }

private:
  bool nv12() const { return format_ == common::PixelFormat::nv12; }
  // The size of the pictures: NV12 leaves an odd last column and row out.
  std::uint32_t picture_w() const { return nv12() ? target_.w & ~1u : target_.w; }
  std::uint32_t picture_h() const { return nv12() ? target_.h & ~1u : target_.h; }

  CapturedFrame make_frame(std::shared_ptr<const common::Picture> picture) const {
    CapturedFrame f;
    f.picture = std::move(picture);
    f.width = picture_w();
    f.height = picture_h();
    f.stride = nv12() ? std::size_t(f.width) : std::size_t(f.width) * 4;
    f.format = format_;
    return f;
  }

  void convert_rect(common::Picture& picture, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    if (nv12()) reader_->convert_nv12(picture.data, picture_w(), picture_h(), x, y, w, h);
    else reader_->convert(picture.data.data(), x, y, w, h);
  }

  // `changed`: the rectangles that changed since the last grab, or null when unknown.
  Result<std::optional<CapturedFrame>> read_frame(Drawable source, int x, int y, const std::vector<Rect>* changed) {
    auto read = fetch(source, x, y);
    if (!read) return std::unexpected(read.error());
    if (*read == Read::lost) return std::optional<CapturedFrame>{};
    return make_frame(convert(changed));
  }

  // Converts the fetched pixels into a picture of the pool. A picture that held an earlier grab
  // gets only the rectangles changed since then, when every one of them is known; any other
  // picture is converted whole. Each picture carries the number of the grab it shows.
  std::shared_ptr<common::Picture> convert(const std::vector<Rect>* changed) {
    ++grabs_;
    if (changed == nullptr) {
      history_.clear();
    } else {
      history_.push_back({grabs_, *changed});
      if (history_.size() > kChangeHistory) history_.pop_front();
    }
    auto picture = pool_.take(picture_w(), picture_h(), format_);
    const std::uint64_t since = picture->serial;
    const bool partial = changed != nullptr && since != 0 && since + 1 >= history_.front().first;
    if (partial) {
      for (const auto& [grab, parts] : history_) {
        if (grab <= since) continue;
        for (const Rect& r : parts) convert_rect(*picture, r.x, r.y, r.w, r.h);
      }
    } else {
      convert_rect(*picture, 0, 0, target_.w, target_.h);
    }
    picture->serial = grabs_;
    return picture;
  }

  enum class Read { done, lost };

  // Fetches the target's pixels; a rectangle that no longer fits the screen (a mode change)
  // re-opens the same monitor and reports `lost` so that the grab returns no picture.
  Result<Read> fetch(Drawable source, int x, int y) {
    const auto start = Clock::now();
    int code = reader_->fetch(source, x, y);
    if (code == BadMatch && source == root_) {
      if (auto r = open_monitor(index_); !r) return std::unexpected(r.error());
      return Read::lost;
    }
    if (code != 0) return platform_failure(tw::x11::x_failure(dpy_.get(), reader_->call(), code));
    if (std::getenv("TW_CAPTURE_TIMING") != nullptr) {
      auto line = "\r[" + std::string(reader_->tag()) + "] " + reader_->call() + " " +
                  tw::common::format_duration(Clock::now() - start) + "\n";
      std::fputs(line.c_str(), stderr);
    }
    return Read::done;
  }

  void drain_events() {
    Display* d = dpy_.get();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (damage_ != 0 && ev.type == damage_event_ + XDamageNotify) damaged_ = true;
    }
  }

  // Empties the damage and tells which of it touched the captured rectangle. The damage is
  // taken before the pixels are fetched, so a change made in between is fetched now and
  // converted again with the next grab's damage.
  Changes take_damage() {
    if (!damaged_) return {};
    damaged_ = false;
    Display* d = dpy_.get();
    if (parts_ == 0) {
      XDamageSubtract(d, damage_, None, None);
      return {true, false, {}};
    }
    XDamageSubtract(d, damage_, None, parts_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(d, parts_, &n);
    Changes changes{false, rects != nullptr || n == 0, {}};
    for (int i = 0; i < n; ++i) {
      const XRectangle& r = rects[i];
      if (!intersects(target_, r.x, r.y, r.width, r.height)) continue;
      changes.hit = true;
      changes.parts.push_back(clip_to(target_, r.x, r.y, r.width, r.height));
    }
    if (rects != nullptr) XFree(rects);
    return changes;
  }

  bool privacy_active() { return XGetSelectionOwner(dpy_.get(), privacy_atom_) != None; }

  void free_compose() {
    Display* d = dpy_.get();
    if (compose_picture_ != 0) XRenderFreePicture(d, compose_picture_);
    if (compose_pixmap_ != 0) XFreePixmap(d, compose_pixmap_);
    compose_picture_ = 0;
    compose_pixmap_ = 0;
  }

  Window privacy_overlay() {
    Display* d = dpy_.get();
    Window owner = XGetSelectionOwner(d, privacy_atom_);
    if (owner == None) return None;
    ErrorTrap trap(d, false);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window overlay = None;
    if (XGetWindowProperty(d, owner, overlay_atom_, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) ==
            Success &&
        data != nullptr && type == XA_WINDOW && format == 32 && n == 1) {
      overlay = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
    }
    if (data != nullptr) XFree(data);
    return overlay;
  }

  // Paints the redirected top-level windows, bottom to top, over the root's background picture
  // into a pixmap of the target's size: what the screen would show without the black overlay.
  bool compose() {
    if (!have_render_ || !have_composite_) return false;
    Display* d = dpy_.get();
    Visual* visual = DefaultVisual(d, screen_);
    XRenderPictFormat* screen_format = XRenderFindVisualFormat(d, visual);
    if (screen_format == nullptr) return false;
    if (compose_pixmap_ == 0) {
      compose_pixmap_ = XCreatePixmap(d, root_, target_.w, target_.h, DefaultDepth(d, screen_));
      compose_picture_ = XRenderCreatePicture(d, compose_pixmap_, screen_format, 0, nullptr);
    }
    ErrorTrap trap(d, false);
    paint_background(screen_format);
    const Window overlay = privacy_overlay();
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, root_, &root_ret, &parent, &children, &count)) return false;
    for (unsigned int i = 0; i < count; ++i) {
      Window w = children[i];
      if (w == overlay) continue;
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, w, &a)) continue;
      if (a.map_state != IsViewable || a.c_class == InputOnly) continue;
      const int bw = a.border_width;
      const int ww = a.width + 2 * bw, wh = a.height + 2 * bw;
      if (!intersects(target_, a.x, a.y, ww, wh)) continue;
      XRenderPictFormat* format = XRenderFindVisualFormat(d, a.visual);
      if (format == nullptr) continue;
      Pixmap pixmap = XCompositeNameWindowPixmap(d, w);
      XRenderPictureAttributes pa{};
      pa.subwindow_mode = IncludeInferiors;
      Picture picture = XRenderCreatePicture(d, pixmap, format, CPSubwindowMode, &pa);
      const bool translucent = format->type == PictTypeDirect && format->direct.alphaMask != 0;
      XRenderComposite(d, translucent ? PictOpOver : PictOpSrc, picture, None, compose_picture_, 0, 0, 0, 0,
                       a.x - target_.x, a.y - target_.y, static_cast<unsigned>(ww), static_cast<unsigned>(wh));
      XRenderFreePicture(d, picture);
      XFreePixmap(d, pixmap);
    }
    if (children != nullptr) XFree(children);
    return true;
  }

  // The desktop background: the wallpaper pixmap that desktop tools publish on the root window,
  // else black.
  void paint_background(XRenderPictFormat* screen_format) {
    Display* d = dpy_.get();
    Atom prop = XInternAtom(d, "_XROOTPMAP_ID", True);
    Pixmap wallpaper = None;
    if (prop != None) {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, root_, prop, 0, 1, False, XA_PIXMAP, &type, &format, &n, &after, &data) == Success &&
          data != nullptr && type == XA_PIXMAP && n == 1) {
        wallpaper = static_cast<Pixmap>(reinterpret_cast<unsigned long*>(data)[0]);
      }
      if (data != nullptr) XFree(data);
    }
    if (wallpaper != None) {
      XRenderPictureAttributes pa{};
      pa.repeat = RepeatNormal;
      Picture pic = XRenderCreatePicture(d, wallpaper, screen_format, CPRepeat, &pa);
      XRenderComposite(d, PictOpSrc, pic, None, compose_picture_, target_.x, target_.y, 0, 0, 0, 0, target_.w,
                       target_.h);
      XRenderFreePicture(d, pic);
      return;
    }
    XRenderColor black{0, 0, 0, 0xFFFF};
    XRenderFillRectangle(d, PictOpSrc, compose_picture_, &black, 0, 0, target_.w, target_.h);
  }

  tw::x11::DisplayPtr dpy_;
  int screen_;
  Window root_;
  std::vector<RawMonitor> monitors_;
  CaptureTier tier_;
  common::PixelFormat format_;
  Rect target_;
  std::uint32_t index_ = 0;
  std::unique_ptr<x11::PixelReader> reader_;

  int damage_event_ = 0;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  bool damaged_ = false;
  bool first_ = true;
  // Pictures in the pool, the previous picture and a caller's latest: three in steady state.
  common::PicturePool pool_{4};
  std::uint64_t grabs_ = 0;
  std::deque<std::pair<std::uint64_t, std::vector<Rect>>> history_;  // changed rectangles by grab
  std::shared_ptr<const common::Picture> previous_;                  // polling: the last picture

  Atom privacy_atom_ = None;
  Atom overlay_atom_ = None;
  bool composing_ = false;
  bool have_render_ = false;
  bool have_composite_ = false;
  Pixmap compose_pixmap_ = 0;
  Picture compose_picture_ = 0;
};

Result<tw::x11::DisplayPtr> connect(const CaptureOptions& options) {
  if (tw::x11::no_display_configured(options.display)) return capture_failure(CaptureError::Kind::unsupported);
  auto dpy = tw::x11::open_display(options.display);
  if (!dpy) return platform_failure(dpy.error().text());
  return dpy;
}

}  // namespace

Result<std::vector<RawMonitor>> list_monitors(const CaptureOptions& options) {
  auto dpy = connect(options);
  if (!dpy) return std::unexpected(dpy.error());
  return list_raw_monitors(dpy->get(), DefaultScreen(dpy->get()));
}

Result<std::unique_ptr<Capturer>> open_screen_capturer(const CaptureOptions& options) {
  auto dpy = connect(options);
  if (!dpy) return std::unexpected(dpy.error());
  Display* d = dpy->get();
  auto monitors = list_raw_monitors(d, DefaultScreen(d));
  if (monitors.empty()) return fail("capture: no monitors");
  CaptureTier tier = options.tier;
  if (tier == CaptureTier::automatic) {
    tier = x11::shared_memory_usable(d) ? CaptureTier::shared_memory : CaptureTier::get_image;
  }
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const RawMonitor& m) { return m.primary; });
  const std::uint32_t index = primary != monitors.end() ? primary->index : monitors.front().index;
  auto capturer = std::make_unique<X11Capturer>(std::move(*dpy), std::move(monitors), tier, options.format);
  if (auto r = capturer->open_monitor(index); !r) return std::unexpected(r.error());
  return capturer;
}

}  // namespace tw::capture
