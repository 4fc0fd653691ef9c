// Privacy mode on X11. With the Composite extension and no compositing manager, this client
// becomes the screen's compositor without compositing anything: every top-level window is
// redirected off screen, the composite overlay window covers the screen in black and lets input
// through, and capturers see the selection we own and compose the windows themselves. Physical
// input devices are disabled through XInput2; the XTest devices stay on so that the viewer's
// input still arrives. Closing our connection undoes the redirection and the overlay even if
// this process dies; devices are re-enabled explicitly.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>

#include <mutex>
#include <vector>

#include "tw/input/privacy.hpp"
#include "x11_support.hpp"

namespace tw::input {
namespace {

std::unexpected<Error> privacy_failure(PrivacyError::Kind kind, std::string detail = {}) {
  return std::unexpected(Error(PrivacyError{kind, std::move(detail)}.text()));
}

class X11PrivacyMode final : public PrivacyMode, public std::enable_shared_from_this<X11PrivacyMode> {
public:
  explicit X11PrivacyMode(std::string display) : display_(std::move(display)) {}
  ~X11PrivacyMode() override { turn_off(); }

  Result<std::unique_ptr<PrivacyGuard>> start() override {
    std::lock_guard lock(mutex_);
    if (holders_ == 0) {
      if (auto r = turn_on(); !r) return std::unexpected(r.error());
    }
    ++holders_;
    return std::make_unique<Guard>(shared_from_this());
  }

  bool active() const override {
    std::lock_guard lock(mutex_);
    return holders_ > 0;
  }

private:
  class Guard final : public PrivacyGuard {
  public:
    explicit Guard(std::shared_ptr<X11PrivacyMode> mode) : mode_(std::move(mode)) {}
    ~Guard() override { mode_->release(); }

  private:
    std::shared_ptr<X11PrivacyMode> mode_;
  };

  void release() {
    std::lock_guard lock(mutex_);
    if (holders_ > 0 && --holders_ == 0) turn_off();
  }

  Result<void> turn_on() {
    using K = PrivacyError::Kind;
    if (tw::x11::no_display_configured(display_)) return privacy_failure(K::unsupported);
    auto dpy = tw::x11::open_display(display_);
    if (!dpy) return privacy_failure(K::platform_failure, dpy.error().text());
    Display* d = dpy->get();
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);

    int ev = 0, err = 0, major = 0, minor = 0, opcode = 0;
    if (!XCompositeQueryExtension(d, &ev, &err)) return privacy_failure(K::unsupported);
    XCompositeQueryVersion(d, &major, &minor);
    if (major == 0 && minor < 3) return privacy_failure(K::unsupported);  // no overlay window
    if (!XRenderQueryExtension(d, &ev, &err) || !XFixesQueryExtension(d, &ev, &err)) return privacy_failure(K::unsupported);
    major = 2;
    minor = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(d, &major, &minor) != Success) {
      return privacy_failure(K::unsupported);
    }
    // A compositing manager already shows the windows; redirecting under it would fight it.
    const std::string suffix = std::to_string(screen);
    const Atom cm = XInternAtom(d, ("_NET_WM_CM_S" + suffix).c_str(), False);
    if (XGetSelectionOwner(d, cm) != None) return privacy_failure(K::unsupported);

    tw::x11::ErrorTrap trap(d);
    XCompositeRedirectSubwindows(d, root, CompositeRedirectManual);
    if (trap.sync() != 0) return privacy_failure(K::unsupported);  // another client redirects them

    // Our selection window names the overlay so that capturers leave it out.
    XSetWindowAttributes attrs{};
    owner_ = XCreateWindow(d, root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &attrs);
    overlay_ = XCompositeGetOverlayWindow(d, root);
    XChangeProperty(d, owner_, XInternAtom(d, tw::x11::kPrivacyOverlayProperty, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&overlay_), 1);
    XSetSelectionOwner(d, XInternAtom(d, (tw::x11::kPrivacySelectionPrefix + suffix).c_str(), False), owner_, CurrentTime);
    XSetSelectionOwner(d, cm, owner_, CurrentTime);
    // Clicks and keys pass through the overlay to the windows below it.
    XserverRegion empty = XFixesCreateRegion(d, nullptr, 0);
    XFixesSetWindowShapeRegion(d, overlay_, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(d, empty);
    XSetWindowBackground(d, overlay_, BlackPixel(d, screen));
    XClearWindow(d, overlay_);
    if (int code = trap.sync(); code != 0) return privacy_failure(K::platform_failure, tw::x11::x_failure(d, "privacy overlay", code));

    dpy_ = std::move(*dpy);
    disable_physical_devices();
    XSync(d, False);
    return {};
  }

  void disable_physical_devices() {
    Display* d = dpy_.get();
    const Atom enabled = XInternAtom(d, "Device Enabled", False);
    const Atom xtest = XInternAtom(d, "XTEST Device", False);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      const XIDeviceInfo& dev = devices[i];
      if (dev.use != XISlavePointer && dev.use != XISlaveKeyboard && dev.use != XIFloatingSlave) continue;
      if (!dev.enabled || is_xtest(dev.deviceid, xtest)) continue;
      tw::x11::ErrorTrap trap(d);
      unsigned char off = 0;
      XIChangeProperty(d, dev.deviceid, enabled, XA_INTEGER, 8, PropModeReplace, &off, 1);
      if (trap.sync() == 0) disabled_.push_back(dev.deviceid);
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
  }

  bool is_xtest(int device, Atom xtest) {
    Display* d = dpy_.get();
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool yes = false;
    if (XIGetProperty(d, device, xtest, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data != nullptr && n > 0 && format == 8) {
      yes = data[0] != 0;
    }
    if (data != nullptr) XFree(data);
    return yes;
  }

  void turn_off() {
    if (!dpy_) return;
    Display* d = dpy_.get();
    const Atom enabled = XInternAtom(d, "Device Enabled", False);
    tw::x11::ErrorTrap trap(d);
    for (int id : disabled_) {
      unsigned char on = 1;
      XIChangeProperty(d, id, enabled, XA_INTEGER, 8, PropModeReplace, &on, 1);
    }
    disabled_.clear();
    const Window root = DefaultRootWindow(d);
    XCompositeReleaseOverlayWindow(d, root);
    XCompositeUnredirectSubwindows(d, root, CompositeRedirectManual);
    XDestroyWindow(d, owner_);  // gives up both selections
    trap.sync();
    dpy_.reset();
    owner_ = overlay_ = 0;
  }

  const std::string display_;
  mutable std::mutex mutex_;
  int holders_ = 0;
  tw::x11::DisplayPtr dpy_;
  Window owner_ = 0;
  Window overlay_ = 0;
  std::vector<int> disabled_;
};

}  // namespace

std::shared_ptr<PrivacyMode> new_privacy_mode(std::string display) {
  return std::make_shared<X11PrivacyMode>(std::move(display));
}

}  // namespace tw::input
