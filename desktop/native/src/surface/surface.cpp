#include "surface/surface.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "surface/debug_log.hpp"
#include "surface/scale.hpp"
#include "tw/engine/engine.hpp"

namespace tw::shell {

namespace asio = boost::asio;
using session::InputEvent;

// The surface's input in the order it happened: the main thread appends, one drain at a time
// hands the events to the target on the runtime. A drain is posted only when the queue goes from
// idle to busy, so there is never more than one and never a task per event.
class SurfaceState::InputQueue : public std::enable_shared_from_this<InputQueue> {
public:
  explicit InputQueue(asio::any_io_executor runtime) : runtime_(std::move(runtime)) {}

  void set_target(SurfaceInputTarget target) {
    std::lock_guard lock(mutex_);
    if (!target_) target_ = std::make_shared<const SurfaceInputTarget>(std::move(target));
  }
  bool has_target() const {
    std::lock_guard lock(mutex_);
    return target_ != nullptr;
  }

  void push(std::vector<Queued> items) {
    if (items.empty()) return;
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (!target_) return;  // no engine yet: dropped
      for (auto& i : items) queue_.push_back(std::move(i));
      start = !draining_;
      draining_ = true;
    }
    if (start) asio::post(runtime_, [self = shared_from_this()] { self->drain(); });
  }

private:
  void drain() {
    for (;;) {
      std::shared_ptr<const SurfaceInputTarget> target;
      Queued item;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          draining_ = false;
          return;
        }
        item = std::move(queue_.front());
        queue_.pop_front();
        target = target_;
      }
      (*target)(item.session, std::move(item.event));
    }
  }

  const asio::any_io_executor runtime_;
  mutable std::mutex mutex_;
  std::shared_ptr<const SurfaceInputTarget> target_;
  std::deque<Queued> queue_;
  bool draining_ = false;
};

SurfaceInputTarget viewer_sessions_input(std::shared_ptr<session::ViewerSessions> sessions) {
  return [sessions = std::move(sessions)](const std::string& id, InputEvent event) {
    session::viewer_input_task(*sessions, id, std::move(event));
  };
}

SurfaceInputTarget engine_input(std::weak_ptr<engine::Engine> engine) {
  return [engine = std::move(engine)](const std::string& id, InputEvent event) {
    if (auto e = engine.lock()) e->send_input(id, std::move(event));
  };
}

std::shared_ptr<SurfaceState> SurfaceState::create(asio::any_io_executor runtime, SurfaceHost host, Env env) {
  return std::make_shared<SurfaceState>(std::move(runtime), std::move(host), std::move(env));
}

SurfaceState::SurfaceState(asio::any_io_executor runtime, SurfaceHost host, Env env)
    : host_(std::move(host)), env_(std::move(env)), input_(std::make_shared<InputQueue>(std::move(runtime))) {}

SurfaceState::~SurfaceState() = default;

void SurfaceState::set_input_target(SurfaceInputTarget target) { input_->set_target(std::move(target)); }

std::optional<std::string> SurfaceState::shown_session() const {
  std::lock_guard lock(frame_mutex_);
  return frame_.session;
}

std::uint64_t SurfaceState::paint_count() const {
  std::lock_guard lock(frame_mutex_);
  return frame_.paints;
}

// ---------------------------------------------------------------------------------------------
// Placement

std::vector<SurfaceState::Queued> SurfaceState::take_held(FrameState& f) {
  std::vector<Queued> out;
  if (!f.session) {
    f.keys.clear();
    f.buttons.clear();
    return out;
  }
  for (auto [scan, extended] : f.keys) out.push_back({*f.session, InputEvent{InputEvent::Key{scan, extended, false}}});
  for (auto b : f.buttons) out.push_back({*f.session, InputEvent{InputEvent::Button{b, false}}});
  f.keys.clear();
  f.buttons.clear();
  return out;
}

void SurfaceState::place(const std::string& id, const std::optional<native::RectIn>& rect, AppWindow& owner) {
  if (!rect) {
    layout_.reset();
    std::vector<Queued> released;
    {
      std::lock_guard lock(frame_mutex_);
      if (frame_.session == id) {
        released = take_held(frame_);
        frame_.session.reset();
        frame_.picture.reset();
        frame_.scaled.reset();
      }
    }
    send_all(std::move(released));
    // Hiding a focused window takes its focus at once: no surface lock may be held here.
    if (window_) window_->hide();
    return;
  }
  if (!window_ && host_.create_window) window_ = host_.create_window(owner, shared_from_this());
  std::vector<Queued> released;
  {
    std::lock_guard lock(frame_mutex_);
    if (frame_.session != id) {
      // Keys and buttons held in the session shown so far go up there, not in the new one.
      released = take_held(frame_);
      frame_.picture.reset();
      frame_.scaled.reset();
    }
    frame_.session = id;
    frame_.fit = rect->fit;
  }
  send_all(std::move(released));
  const double r = effective_ratio(rect->dpr);
  surface_debug_log(env_, place_debug_line(id, rect->x, rect->y, rect->w, rect->h, r, window_ ? window_->handle() : 0,
                                           window_ ? window_->owner_handle() : 0));
  show_at(*rect);
  layout_ = Layout{&owner, *rect};
}

void SurfaceState::show_at(const native::RectIn& rect) {
  if (!window_) return;
  window_->place(physical_rect(rect.x, rect.y, rect.w, rect.h, rect.dpr));
}

void SurfaceState::replace() {
  if (!layout_ || !window_) return;
  show_at(layout_->rect);
}

// ---------------------------------------------------------------------------------------------
// Painting

PixelRect SurfaceState::picture_rect_locked(const FrameState& f) const {
  if (!f.picture || !window_) return {};
  const auto [cw, ch] = window_->client_size();
  return fit_rect(f.picture->width, f.picture->height, cw, ch, f.fit);
}

void SurfaceState::paint(std::int32_t client_w, std::int32_t client_h,
                         const std::function<std::int64_t(const SurfacePicture*, PixelRect)>& draw) {
  std::optional<std::string> line;
  {
    // Held while drawing: a frame arriving now waits, and no paint sees a half-replaced picture.
    std::lock_guard lock(frame_mutex_);
    if (!frame_.picture) {
      (void)draw(nullptr, {});
      return;
    }
    const SurfacePicture& p = *frame_.picture;
    const PixelRect dest = fit_rect(p.width, p.height, client_w, client_h, frame_.fit);
    frame_.client_w = client_w;
    frame_.client_h = client_h;
    // A picture scaled for this place when it came is drawn 1:1; else the window scales it.
    const SurfacePicture* shown = &p;
    const auto& scaled = frame_.scaled;
    if (scaled && std::int64_t(scaled->width) == dest.w && std::int64_t(scaled->height) == dest.h) shown = scaled.get();
    std::int64_t rows = draw(shown, dest);
    if (rows > 0) rows = static_cast<std::int64_t>(p.height);
    if (frame_.paints % 120 == 0) line = paint_debug_line(client_w, client_h, dest, p.width, p.height, rows);
    ++frame_.paints;
  }
  if (line) surface_debug_log(env_, *line);
}

// ---------------------------------------------------------------------------------------------
// Input

void SurfaceState::send(InputEvent event, const std::function<void(FrameState&)>& sent) {
  if (!input_->has_target()) return;
  std::optional<std::string> session;
  {
    std::lock_guard lock(frame_mutex_);
    session = frame_.session;
    // Only what was sent is held: a release is never sent for a press that was dropped.
    if (session && sent) sent(frame_);
  }
  if (!session) return;
  std::vector<Queued> one;
  one.push_back({std::move(*session), std::move(event)});
  input_->push(std::move(one));
}

void SurfaceState::send_all(std::vector<Queued> events) { input_->push(std::move(events)); }

void SurfaceState::pointer_moved(std::int32_t x, std::int32_t y) {
  PixelRect dest;
  {
    std::lock_guard lock(frame_mutex_);
    dest = picture_rect_locked(frame_);
  }
  if (auto pos = picture_position(dest, x, y)) send(InputEvent{*pos});
}

void SurfaceState::button(std::int32_t x, std::int32_t y, std::uint8_t button, bool down) {
  pointer_moved(x, y);
  if (down && window_) window_->take_focus();
  send(InputEvent{InputEvent::Button{button, down}}, [&](FrameState& f) {
    if (down) f.buttons.insert(button);
    else f.buttons.erase(button);
  });
}

void SurfaceState::wheel(std::int32_t dx, std::int32_t dy) { send(InputEvent{InputEvent::Wheel{dx, dy}}); }

void SurfaceState::key(std::uint16_t scancode, bool extended, bool down) {
  send(InputEvent{InputEvent::Key{scancode, extended, down}}, [&](FrameState& f) {
    if (down) f.keys.emplace(scancode, extended);
    else f.keys.erase({scancode, extended});
  });
}

void SurfaceState::focus_lost() {
  std::vector<Queued> released;
  {
    std::lock_guard lock(frame_mutex_);
    released = take_held(frame_);
  }
  if (input_->has_target()) send_all(std::move(released));
}

// ---------------------------------------------------------------------------------------------
// Frame sink

void SurfaceState::on_frame(const std::string& session_id, const session::ViewerFrame& frame) {
  if (!frame.picture) return;
  const common::Picture& picture = *frame.picture;
  PixelRect dest;
  {
    std::lock_guard lock(frame_mutex_);
    if (frame_.session != session_id) return;
    if (frame_.fit) dest = fit_rect(picture.width, picture.height, frame_.client_w, frame_.client_h, true);
  }
  // A fitted picture is scaled here, once per picture, so that the main thread's paint is a plain
  // copy; the first paint after a resize scales in the window instead.
  std::shared_ptr<const SurfacePicture> scaled;
  if (dest.w > 0 && dest.h > 0 && (std::int64_t(picture.width) != dest.w || std::int64_t(picture.height) != dest.h)) {
    std::lock_guard lock(scale_mutex_);
    scaled = scaled_picture(picture, dest.w, dest.h, scaled_pool_);
  }
  {
    // The decoder's picture itself is kept: the one it replaces goes back to the decoder's pool.
    std::shared_ptr<const SurfacePicture> replaced, replaced_scaled;
    std::lock_guard lock(frame_mutex_);
    if (frame_.session != session_id) return;
    replaced = std::exchange(frame_.picture, frame.picture);
    replaced_scaled = std::exchange(frame_.scaled, std::move(scaled));
  }
  if (sampled_frame(frame.seq))
    surface_debug_log(env_, frame_debug_line(frame.seq, picture.width, picture.height, picture.data));
  if (!repaint_posted_.exchange(true)) {
    host_.post_to_main([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->repaint_posted_.store(false);
      if (self->window_) self->window_->invalidate();
    });
  }
}

void SurfaceState::on_end(const std::string& session_id) {
  std::vector<Queued> released;
  {
    std::lock_guard lock(frame_mutex_);
    if (frame_.session == session_id) {
      released = take_held(frame_);
      frame_.session.reset();
      frame_.picture.reset();
      frame_.scaled.reset();
    }
  }
  send_all(std::move(released));
  // The window is hidden whether or not the ended session was the one shown; the layout stays.
  host_.post_to_main([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->window_) self->window_->hide();
  });
}

}  // namespace tw::shell
