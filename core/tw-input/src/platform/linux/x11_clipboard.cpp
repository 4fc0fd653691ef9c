// The CLIPBOARD selection, served and read by one thread with its own X connection. Requests
// from callers are queued to that thread, which also answers other clients' requests for our
// text and counts every change of the selection's owner through XFixes.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "clipboard_text.hpp"
#include "tw/input/clipboard.hpp"
#include "tw/x11support/x11_support.hpp"

namespace tw::input {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kOwnerTimeout = std::chrono::seconds(2);
// Larger answers go in pieces (the INCR protocol), well below any server's request limit.
constexpr std::size_t kChunk = 64 * 1024;
const char* const kBusy = "could not open the clipboard";

class X11Clipboard final : public ClipboardAccess {
public:
  explicit X11Clipboard(std::string display) : display_(std::move(display)) {}

  ~X11Clipboard() override {
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Result<std::optional<std::string>> get_text() override {
    return call<std::optional<std::string>>([this] { return read_selection(); });
  }

  Result<void> set_text(std::string_view text) override {
    // A NUL inside the text goes to other clients as given; readers stop there.
    std::string owned = clipboard_text_limited(text);
    return call<void>([this, t = std::move(owned)]() mutable { return take_selection(std::move(t)); });
  }

  std::uint32_t sequence_number() override {
    // Never waits for the clipboard thread's requests, one of which may be a read from a slow
    // owner: the thread counts the changes as the server reports them, also while it waits for
    // an answer. Only the first call waits, until the counting has started.
    std::shared_future<void> counting;
    {
      std::lock_guard lock(queue_mutex_);
      start_thread();
      counting = counting_;
    }
    counting.wait();
    return sequence_.load();
  }

private:
  // Under queue_mutex_.
  void start_thread() {
    if (thread_.joinable()) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::promise<void> started;
    counting_ = started.get_future().share();
    thread_ = std::thread([this, started = std::move(started)]() mutable {
      ensure_connected();
      started.set_value();
      run();
    });
  }

  template <class T>
  Result<T> call(std::function<Result<T>()> job) {
    auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(job));
    auto future = task->get_future();
    {
      std::lock_guard lock(queue_mutex_);
      start_thread();
      queue_.push_back([task] { (*task)(); });
    }
    wake();
    return future.get();
  }

  void wake() {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  // ---- the clipboard thread ----

  void run() {
    while (true) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(queue_mutex_);
        if (stopping_) break;
        jobs.swap(queue_);
      }
      std::uint64_t drained;
      [[maybe_unused]] auto n = ::read(wake_fd_, &drained, sizeof drained);
      // (Re)connects when needed: the counting runs with the thread, not only around requests.
      ensure_connected();
      for (auto& job : jobs) job();
      if (!dpy_) {
        // No X connection: try again at the next request or after a while.
        pollfd p{wake_fd_, POLLIN, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      handle_events();
      tw::x11::wait_for_event(dpy_.get(), Clock::now() + std::chrono::seconds(1), wake_fd_);
    }
    if (dpy_) XDestroyWindow(dpy_.get(), window_);
    dpy_.reset();
  }

  void ensure_connected() {
    if (dpy_ && !tw::x11::connection_lost(dpy_.get())) return;
    dpy_.reset();
    owned_.reset();
    if (tw::x11::no_display_configured(display_)) return;
    auto dpy = tw::x11::open_display(display_);
    if (!dpy) return;
    Display* d = dpy->get();
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(d, &event_base, &error_base)) return;
    int major = 0, minor = 0;
    XFixesQueryVersion(d, &major, &minor);
    fixes_event_ = event_base;
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    plain_utf8_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    timestamp_ = XInternAtom(d, "TIMESTAMP", False);
    incr_ = XInternAtom(d, "INCR", False);
    property_ = XInternAtom(d, "_TW_CLIPBOARD", False);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ =
        XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
    XFixesSelectSelectionInput(d, window_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d, False);
    dpy_ = std::move(*dpy);
  }

  // Handles every queued event: the change counter, requests for our text, lost ownership and
  // the pieces of large answers.
  void handle_events() {
    Display* d = dpy_.get();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      dispatch(ev);
    }
  }

  void dispatch(XEvent& ev) {
    if (ev.type == fixes_event_ + XFixesSelectionNotify) {
      auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
      if (n->selection == clipboard_) sequence_.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionRequest: answer(ev.xselectionrequest); break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) owned_.reset();
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        if (ev.xproperty.window == window_) last_property_time_ = ev.xproperty.time;
        break;
      default: break;
    }
  }

  // Waits for an event matching `match` while serving everything else; false at the deadline.
  bool wait_for(const std::function<bool(XEvent&)>& match, XEvent& out, Clock::time_point deadline) {
    Display* d = dpy_.get();
    while (true) {
      while (XPending(d) > 0) {
        XNextEvent(d, &out);
        if (match(out)) return true;
        dispatch(out);
      }
      if (Clock::now() >= deadline || tw::x11::connection_lost(d)) return false;
      tw::x11::wait_for_event(d, deadline);
    }
  }

  // A server timestamp, from a zero-length change of a property on our window.
  Time server_time() {
    Display* d = dpy_.get();
    XChangeProperty(d, window_, property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    if (wait_for(
            [&](XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_;
            },
            ev, Clock::now() + kOwnerTimeout)) {
      return ev.xproperty.time;
    }
    return CurrentTime;
  }

  Result<void> take_selection(std::string text) {
    if (!dpy_) return fail(kBusy);
    Display* d = dpy_.get();
    const Time t = server_time();
    XSetSelectionOwner(d, clipboard_, window_, t);
    if (XGetSelectionOwner(d, clipboard_) != window_)
      return fail("XSetSelectionOwner: another client kept the clipboard");
    owned_ = Owned{std::move(text), t};
    // Our own ownership change is counted before the caller reads the counter again.
    XSync(d, False);
    handle_events();
    return {};
  }

  Result<std::optional<std::string>> read_selection() {
    if (!dpy_) return fail(kBusy);
    Display* d = dpy_.get();
    const Window owner = XGetSelectionOwner(d, clipboard_);
    if (owner == None) return std::optional<std::string>{};
    if (owner == window_ && owned_) return std::optional<std::string>(clipboard_text_from_bytes(owned_->text));
    XDeleteProperty(d, window_, property_);
    XConvertSelection(d, clipboard_, utf8_, property_, window_, CurrentTime);
    XEvent ev;
    const auto deadline = Clock::now() + kOwnerTimeout;
    if (!wait_for([&](XEvent& e) { return e.type == SelectionNotify && e.xselection.selection == clipboard_; }, ev,
                  deadline)) {
      return fail(kBusy);
    }
    if (ev.xselection.property == None) return std::optional<std::string>{};  // no text (an image, say)
    std::string bytes;
    Atom type = None;
    if (!read_property(bytes, type)) return fail(kBusy);
    if (type == incr_) {
      // Pieces follow, each announced by a new value of the property; an empty one ends it.
      bytes.clear();
      while (true) {
        if (!wait_for(
                [&](XEvent& e) {
                  return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                         e.xproperty.state == PropertyNewValue;
                },
                ev, deadline + kOwnerTimeout)) {
          return fail(kBusy);
        }
        std::string piece;
        if (!read_property(piece, type)) return fail(kBusy);
        if (piece.empty()) break;
        if (bytes.size() < kClipboardMaxUnits * 4) bytes += piece;
      }
    } else if (type != utf8_ && type != plain_utf8_) {
      return std::optional<std::string>{};
    }
    return std::optional<std::string>(clipboard_text_from_bytes(bytes));
  }

  // Reads and deletes our property.
  bool read_property(std::string& out, Atom& type) {
    Display* d = dpy_.get();
    out.clear();
    long offset = 0;
    while (true) {
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, window_, property_, offset, 1 << 20, False, AnyPropertyType, &type, &format, &n, &after,
                             &data) != Success) {
        return false;
      }
      if (data != nullptr) {
        out.append(reinterpret_cast<char*>(data), n * static_cast<unsigned long>(format / 8));
        XFree(data);
      }
      offset += static_cast<long>(n * static_cast<unsigned long>(format / 8) / 4);
      if (after == 0) break;
    }
    XDeleteProperty(d, window_, property_);
    XFlush(d);
    return true;
  }

  void answer(const XSelectionRequestEvent& req) {
    Display* d = dpy_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    const Atom property = req.property != None ? req.property : req.target;  // obsolete requestors
    tw::x11::ErrorTrap trap(d, false);
    if (req.selection == clipboard_ && owned_ && req.owner == window_ &&
        (req.time == CurrentTime || req.time >= owned_->since)) {
      if (req.target == targets_) {
        Atom list[] = {targets_, timestamp_, utf8_, plain_utf8_};
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 4);
        reply.property = property;
      } else if (req.target == timestamp_) {
        long t = static_cast<long>(owned_->since);
        XChangeProperty(d, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = property;
      } else if (req.target == utf8_ || req.target == plain_utf8_) {
        const std::string& text = owned_->text;
        if (text.size() <= kChunk) {
          XChangeProperty(d, req.requestor, property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        } else {
          // Announce the size; the requestor deletes the property for each next piece.
          XSelectInput(d, req.requestor, PropertyChangeMask);
          long size = static_cast<long>(text.size());
          XChangeProperty(d, req.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          transfers_[{req.requestor, property}] = Transfer{text, 0, req.target};
        }
        reply.property = property;
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  void continue_transfer(Window requestor, Atom property) {
    auto it = transfers_.find({requestor, property});
    if (it == transfers_.end()) return;
    Display* d = dpy_.get();
    Transfer& t = it->second;
    const std::size_t n = std::min(kChunk, t.data.size() - t.offset);
    tw::x11::ErrorTrap trap(d, false);
    XChangeProperty(d, requestor, property, t.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data.data() + t.offset), static_cast<int>(n));
    XFlush(d);
    t.offset += n;
    if (n == 0) {
      XSelectInput(d, requestor, NoEventMask);
      transfers_.erase(it);
    }
  }

  struct Owned {
    std::string text;
    Time since = CurrentTime;
  };
  struct Transfer {
    std::string data;
    std::size_t offset = 0;
    Atom target = None;
  };

  const std::string display_;
  std::atomic<std::uint32_t> sequence_{0};

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::shared_future<void> counting_;  // ready once the thread has made its first connection
  int wake_fd_ = -1;

  // Owned by the clipboard thread.
  tw::x11::DisplayPtr dpy_;
  Window window_ = 0;
  int fixes_event_ = 0;
  Atom clipboard_ = None, utf8_ = None, plain_utf8_ = None, targets_ = None, timestamp_ = None, incr_ = None,
       property_ = None;
  Time last_property_time_ = CurrentTime;
  std::optional<Owned> owned_;
  std::map<std::pair<Window, Atom>, Transfer> transfers_;
};

}  // namespace

std::shared_ptr<ClipboardAccess> new_clipboard(std::string display) {
  return std::make_shared<X11Clipboard>(std::move(display));
}

}  // namespace tw::input
