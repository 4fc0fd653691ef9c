/*
 * Claims the selection through a display connection and a 1x1 window of its own, which is never
 * mapped, and gives both up on destruction.
 */
#include "tray_owner.hpp"

#include <X11/Xlib.h>

#include <string>

namespace tw::shell::testing {

struct TrayOwner::Impl {
  Display* display = nullptr;
  Window window = 0;
};

TrayOwner::TrayOwner() : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(nullptr);
  impl_->window = XCreateSimpleWindow(impl_->display, DefaultRootWindow(impl_->display), 0, 0, 1, 1, 0, 0, 0);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(impl_->display));
  XSetSelectionOwner(impl_->display, XInternAtom(impl_->display, name.c_str(), False), impl_->window, CurrentTime);
  // Xlib may still be buffering the requests; this round trip has the server process them before
  // the constructor returns.
  XSync(impl_->display, False);
}

TrayOwner::~TrayOwner() {
  XDestroyWindow(impl_->display, impl_->window);
  XCloseDisplay(impl_->display);
}

}  // namespace tw::shell::testing
