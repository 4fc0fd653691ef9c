// Privacy mode on X11. With the Composite extension and no compositing manager, this client
// becomes the screen's compositor without compositing anything: every top-level window is
// redirected off screen, the composite overlay window covers the screen in black and lets input
// through, and capturers see the selection we own and compose the windows themselves. Physical
// input devices are disabled through XInput2; the XTest devices stay on so that the viewer's
// input still arrives. Closing our connection undoes the redirection and the overlay even if
// this process dies. The devices are not restored by the server, so they are re-enabled by a
// watchdog process that outlives us, and at the next start from a list kept on the root window.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "tw/input/privacy.hpp"
#include "tw/x11support/x11_support.hpp"

namespace tw::input {
namespace {

// The devices disabled by privacy mode, on the root window, while they are: what a run that
// ended without re-enabling them left behind.
constexpr const char* kDisabledProperty = "_TW_PRIVACY_DISABLED";

std::vector<int> read_disabled_list(Display* d) {
  const Atom marker = XInternAtom(d, kDisabledProperty, False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<int> ids;
  if (XGetWindowProperty(d, DefaultRootWindow(d), marker, 0, 1024, False, XA_INTEGER, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && type == XA_INTEGER && format == 32) {
    const long* values = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < n; ++i) ids.push_back(static_cast<int>(values[i]));
  }
  if (data != nullptr) XFree(data);
  return ids;
}

void write_disabled_list(Display* d, const std::vector<int>& ids) {
  const Atom marker = XInternAtom(d, kDisabledProperty, False);
  std::vector<long> values(ids.begin(), ids.end());
  XChangeProperty(d, DefaultRootWindow(d), marker, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
}

void set_device_enabled(Display* d, int id, bool on) {
  unsigned char value = on ? 1 : 0;
  XIChangeProperty(d, id, XInternAtom(d, "Device Enabled", False), XA_INTEGER, 8, PropModeReplace, &value, 1);
}

// Re-enables what a run that was killed while privacy mode was on left disabled, unless some
// privacy mode holds the screen now. Best effort: nothing to report.
void restore_left_disabled(const std::string& display) {
  if (tw::x11::no_display_configured(display)) return;
  auto dpy = tw::x11::open_display(display);
  if (!dpy) return;
  Display* d = dpy->get();
  int opcode = 0, ev = 0, err = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err)) return;
  const std::string selection = tw::x11::kPrivacySelectionPrefix + std::to_string(DefaultScreen(d));
  if (XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None) return;
  const auto ids = read_disabled_list(d);
  if (ids.empty()) return;
  tw::x11::ErrorTrap trap(d);
  for (int id : ids) set_device_enabled(d, id, true);  // a device that went away fails alone
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, kDisabledProperty, False));
  trap.sync();
}

// A child process that re-enables the disabled devices when this process ends without doing it.
// It is forked with a connection of its own already open and the requests already encoded, and
// waits on a pipe: a byte means "done, leave", the end of the pipe (this process is gone, however
// it ended) means "restore". Forked from a threaded process, the child calls only async-signal-safe
// functions until it exits.
class RestoreWatchdog {
public:
  static std::unique_ptr<RestoreWatchdog> start(const std::string& display, const std::vector<int>& devices) {
    if (devices.empty()) return nullptr;
    auto dpy = tw::x11::open_display(display);
    if (!dpy) return nullptr;
    Display* d = dpy->get();
    int opcode = 0, ev = 0, err = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err)) return nullptr;
    const std::vector<std::uint8_t> requests =
        encode_restore(static_cast<std::uint8_t>(opcode), XInternAtom(d, "Device Enabled", False),
                       XInternAtom(d, kDisabledProperty, False), DefaultRootWindow(d), devices);
    XSync(d, False);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
    const int x_fd = ConnectionNumber(d);
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      return nullptr;
    }
    if (pid == 0) run_child(pipe_fds[0], x_fd, requests);  // never returns
    ::close(pipe_fds[0]);
    return std::unique_ptr<RestoreWatchdog>(new RestoreWatchdog(std::move(*dpy), pid, pipe_fds[1]));
  }

  // Privacy mode ended here: the child leaves without acting.
  ~RestoreWatchdog() {
    const char done = 'd';
    [[maybe_unused]] auto n = ::write(pipe_, &done, 1);
    ::close(pipe_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

private:
  RestoreWatchdog(tw::x11::DisplayPtr dpy, pid_t pid, int pipe) : dpy_(std::move(dpy)), pid_(pid), pipe_(pipe) {}

  static void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&v), reinterpret_cast<const std::uint8_t*>(&v) + 2);
  }
  static void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&v), reinterpret_cast<const std::uint8_t*>(&v) + 4);
  }

  // The requests in the wire form (this machine's byte order, as Xlib set up the connection):
  // XIChangeProperty "Device Enabled" = 1 for each device, DeleteProperty of the list, and
  // GetInputFocus, whose reply tells that the server has handled the others.
  static std::vector<std::uint8_t> encode_restore(std::uint8_t xi_opcode, Atom enabled, Atom marker, Window root,
                                                  const std::vector<int>& devices) {
    constexpr std::uint8_t kXIChangeProperty = 57, kDeleteProperty = 19, kGetInputFocus = 43;
    std::vector<std::uint8_t> out;
    for (int id : devices) {
      out.push_back(xi_opcode);
      out.push_back(kXIChangeProperty);
      put16(out, 6);  // 20 bytes, one byte of data, 3 of padding
      put16(out, static_cast<std::uint16_t>(id));
      out.push_back(PropModeReplace);
      out.push_back(8);
      put32(out, static_cast<std::uint32_t>(enabled));
      put32(out, XA_INTEGER);
      put32(out, 1);
      out.insert(out.end(), {1, 0, 0, 0});
    }
    out.push_back(kDeleteProperty);
    out.push_back(0);
    put16(out, 3);
    put32(out, static_cast<std::uint32_t>(root));
    put32(out, static_cast<std::uint32_t>(marker));
    out.push_back(kGetInputFocus);
    out.push_back(0);
    put16(out, 1);
    return out;
  }

  [[noreturn]] static void run_child(int pipe_read, int x_fd, const std::vector<std::uint8_t>& requests) {
    // Only async-signal-safe calls from here on. Signals meant for the program (Ctrl-C in its
    // terminal, a service stop) must not end the watchdog before it has done its work.
    ::setsid();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) ::sigaction(sig, &ignore, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Keep only the pipe and the connection: the parent's other descriptors (sockets, files,
    // its standard streams) must close when the parent does.
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int std_fd = 0; std_fd < 3; ++std_fd) {
      if (null_fd >= 0 && std_fd != pipe_read && std_fd != x_fd) ::dup2(null_fd, std_fd);
    }
    const int low = std::min(pipe_read, x_fd), high = std::max(pipe_read, x_fd);
    close_between(3, low);
    close_between(low + 1, high);
    close_between(high + 1, -1);
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(pipe_read, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0) ::_exit(0);  // dismissed
    std::size_t done = 0;
    while (done < requests.size()) {
      const ssize_t w = ::write(x_fd, requests.data() + done, requests.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ::_exit(1);
      done += static_cast<std::size_t>(w);
    }
    // Errors (a device that went away) and events may come first; the reply ends the wait.
    std::uint8_t packet[32];
    for (;;) {
      pollfd p{x_fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) ::_exit(1);
      std::size_t got = 0;
      while (got < sizeof packet) {
        const ssize_t r = ::read(x_fd, packet + got, sizeof packet - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) ::_exit(1);
        got += static_cast<std::size_t>(r);
      }
      if (packet[0] == 1) ::_exit(0);  // the reply
    }
  }

  // Closes [from, to), or from `from` on when `to` is -1.
  static void close_between(int from, int to) {
    if (to != -1 && from >= to) return;
    const unsigned last = to == -1 ? ~0U : static_cast<unsigned>(to - 1);
    if (::close_range(static_cast<unsigned>(from), last, 0) == 0) return;
    const int end = to == -1 ? 65536 : to;
    for (int fd = from; fd < end; ++fd) ::close(fd);
  }

  tw::x11::DisplayPtr dpy_;  // the child's connection; unused here, closed after the child ended
  pid_t pid_;
  int pipe_;
};

std::unexpected<Error> privacy_failure(PrivacyError::Kind kind, std::string detail = {}) {
  return std::unexpected(Error(PrivacyError{kind, std::move(detail)}.text()));
}

class X11PrivacyMode final : public PrivacyMode, public std::enable_shared_from_this<X11PrivacyMode> {
public:
  explicit X11PrivacyMode(std::string display) : display_(std::move(display)) { restore_left_disabled(display_); }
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
    if (!XRenderQueryExtension(d, &ev, &err) || !XFixesQueryExtension(d, &ev, &err))
      return privacy_failure(K::unsupported);
    major = 2;
    minor = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(d, &major, &minor) != Success) {
      return privacy_failure(K::unsupported);
    }
    // A compositing manager already shows the windows; redirecting under it would fight it.
    const std::string suffix = std::to_string(screen);
    const Atom cm = XInternAtom(d, ("_NET_WM_CM_S" + suffix).c_str(), False);
    if (XGetSelectionOwner(d, cm) != None) return privacy_failure(K::unsupported);

    // Capturers see the windows redirected and the selection claimed together, never one
    // without the other (a picture of the bare root window would go out black).
    XGrabServer(d);
    struct Ungrab {
      Display* d;
      ~Ungrab() {
        XUngrabServer(d);
        XFlush(d);
      }
    } ungrab{d};
    tw::x11::ErrorTrap trap(d);
    XCompositeRedirectSubwindows(d, root, CompositeRedirectManual);
    if (trap.sync() != 0) return privacy_failure(K::unsupported);  // another client redirects them

    // Our selection window names the overlay so that capturers leave it out.
    XSetWindowAttributes attrs{};
    owner_ = XCreateWindow(d, root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &attrs);
    overlay_ = XCompositeGetOverlayWindow(d, root);
    XChangeProperty(d, owner_, XInternAtom(d, tw::x11::kPrivacyOverlayProperty, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&overlay_), 1);
    XSetSelectionOwner(d, XInternAtom(d, (tw::x11::kPrivacySelectionPrefix + suffix).c_str(), False), owner_,
                       CurrentTime);
    XSetSelectionOwner(d, cm, owner_, CurrentTime);
    // Clicks and keys pass through the overlay to the windows below it.
    XserverRegion empty = XFixesCreateRegion(d, nullptr, 0);
    XFixesSetWindowShapeRegion(d, overlay_, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(d, empty);
    XSetWindowBackground(d, overlay_, BlackPixel(d, screen));
    XClearWindow(d, overlay_);
    if (int code = trap.sync(); code != 0)
      return privacy_failure(K::platform_failure, tw::x11::x_failure(d, "privacy overlay", code));

    dpy_ = std::move(*dpy);
    XUngrabServer(d);
    disable_physical_devices();
    XSync(d, False);
    watchdog_ = RestoreWatchdog::start(display_, disabled_);
    return {};
  }

  void disable_physical_devices() {
    Display* d = dpy_.get();
    const Atom xtest = XInternAtom(d, "XTEST Device", False);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
    std::vector<int> candidates;
    for (int i = 0; i < count; ++i) {
      const XIDeviceInfo& dev = devices[i];
      if (dev.use != XISlavePointer && dev.use != XISlaveKeyboard && dev.use != XIFloatingSlave) continue;
      if (!dev.enabled || is_xtest(dev.deviceid, xtest)) continue;
      candidates.push_back(dev.deviceid);
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
    // Written down before the first is disabled, so that no crash can lose one.
    write_disabled_list(d, candidates);
    for (int id : candidates) {
      tw::x11::ErrorTrap trap(d);
      set_device_enabled(d, id, false);
      if (trap.sync() == 0) disabled_.push_back(id);
    }
    write_disabled_list(d, disabled_);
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
    tw::x11::ErrorTrap trap(d);
    for (int id : disabled_) set_device_enabled(d, id, true);
    disabled_.clear();
    const Window root = DefaultRootWindow(d);
    XDeleteProperty(d, root, XInternAtom(d, kDisabledProperty, False));
    trap.sync();
    watchdog_.reset();  // after the devices are back: the child leaves without acting
    // Capturers see the windows back on screen and the selection gone together: the server
    // repaints unredirected windows between batches of requests, which the round trip lets it
    // do before the selection goes.
    XGrabServer(d);
    XCompositeReleaseOverlayWindow(d, root);
    XCompositeUnredirectSubwindows(d, root, CompositeRedirectManual);
    XSync(d, False);
    XDestroyWindow(d, owner_);  // gives up both selections
    XUngrabServer(d);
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
  std::unique_ptr<RestoreWatchdog> watchdog_;
};

}  // namespace

std::shared_ptr<PrivacyMode> new_privacy_mode(std::string display) {
  return std::make_shared<X11PrivacyMode>(std::move(display));
}

}  // namespace tw::input
