#include "tw/x11support/x11_support.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace tw::x11 {
namespace {

thread_local ErrorTrap* current_trap = nullptr;

std::mutex lost_mutex;
std::set<Display*> lost_displays;  // connections whose I/O failed; entries leave on close

int handle_io_error(Display*) { return 0; }

// Called instead of exit() when a connection breaks; the display is then marked dead by Xlib and
// every call on it returns at once, which our callers see through `connection_lost`.
void handle_io_exit(Display* d, void*) {
  std::lock_guard lock(lost_mutex);
  lost_displays.insert(d);
}

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(&handle_x_error);
    XSetIOErrorHandler(&handle_io_error);
  });
}

}  // namespace

int handle_x_error(Display* dpy, XErrorEvent* ev) {
  for (ErrorTrap* t = current_trap; t != nullptr; t = t->outer_) {
    if (t->dpy_ == dpy) {
      if (t->code_ == 0) {
        t->code_ = ev->error_code;
        t->request_ = ev->request_code;
      }
      return 0;
    }
  }
  // Errors outside a trap come from requests whose outcome nobody waits for (for example a
  // window that vanished before we freed its picture); they are harmless.
  return 0;
}

void DisplayCloser::operator()(Display* d) const noexcept {
  if (d == nullptr) return;
  XCloseDisplay(d);
  std::lock_guard lock(lost_mutex);
  lost_displays.erase(d);
}

bool no_display_configured(std::string_view name) {
  if (!name.empty()) return false;
  const char* env = std::getenv("DISPLAY");
  return env == nullptr || *env == '\0';
}

Result<DisplayPtr> open_display(std::string_view name) {
  install_handlers_once();
  const std::string n(name);
  Display* d = XOpenDisplay(n.empty() ? nullptr : n.c_str());
  if (d == nullptr) {
    const char* shown = n.empty() ? std::getenv("DISPLAY") : n.c_str();
    return fail("XOpenDisplay: cannot open display \"" + std::string(shown ? shown : "") + "\"");
  }
  XSetIOErrorExitHandler(d, &handle_io_exit, nullptr);
  return DisplayPtr(d);
}

ErrorTrap::ErrorTrap(Display* dpy, bool drain) : dpy_(dpy), outer_(current_trap) {
  install_handlers_once();
  if (drain) XSync(dpy_, False);  // errors of earlier requests belong to nobody here
  code_ = 0;
  current_trap = this;
}

ErrorTrap::~ErrorTrap() { current_trap = outer_; }

int ErrorTrap::sync() {
  XSync(dpy_, False);
  return code_;
}

std::string x_failure(Display* dpy, std::string_view call, int code) {
  char text[256] = {0};
  XGetErrorText(dpy, code, text, sizeof text);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  std::string out(call);
  out.append(": ").append(text).append(" (").append(hex).append(")");
  return out;
}

bool connection_lost(Display* dpy) {
  std::lock_guard lock(lost_mutex);
  return lost_displays.contains(dpy);
}

bool wait_for_event(Display* dpy, std::chrono::steady_clock::time_point deadline, int wake_fd) {
  while (true) {
    if (connection_lost(dpy)) return false;
    if (XPending(dpy) > 0) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && wake_fd >= 0 && (fds[1].revents & POLLIN)) return true;
    if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
      XPending(dpy);  // lets Xlib notice the broken connection
      return !connection_lost(dpy);
    }
  }
}

}  // namespace tw::x11
