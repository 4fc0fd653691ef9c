#pragma once
/// The video surface: one window per process laid over the page's video area, painting the
/// latest picture of the viewer session it shows and turning input on it into input events for
/// that session. The engine hands it pictures and session ends as its `FrameSink`; the page moves
/// and hides it through `surface_set`.
///
/// The window layer supplies the window (`SurfaceWindow`) and calls `paint` and the input
/// operations below from its window's handlers, on the main thread, in physical pixels.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "shell/paths.hpp"
#include "surface/geometry.hpp"
#include "tw/native/command_args.hpp"
#include "tw/session/viewer.hpp"

namespace tw::engine {
class Engine;
}

namespace tw::shell {

class AppWindow;
class SurfaceState;

/// The last picture of the shown session: BGRA, rows top-down, exactly width × 4 bytes a row.
using SurfacePicture = common::Picture;

/// The window layer's window of the surface. Every call is made on the main thread.
class SurfaceWindow {
public:
  virtual ~SurfaceWindow() = default;
  /// Lays the window over its owner's client area at `rect` (physical pixels, relative to that
  /// area), shown above the page without taking the focus, and asks for a full repaint.
  virtual void place(PixelRect rect) = 0;
  virtual void hide() = 0;
  /// Asks for a full repaint; painting happens when the window layer gets to it.
  virtual void invalidate() = 0;
  /// The client area in physical pixels.
  virtual std::pair<std::int32_t, std::int32_t> client_size() const = 0;
  /// Gives the window the keyboard focus (a button went down on it).
  virtual void take_focus() = 0;
  /// Numbers naming the window and its owner in debug lines.
  virtual std::int64_t handle() const = 0;
  virtual std::int64_t owner_handle() const = 0;
};

/// What the surface needs of the window layer.
struct SurfaceHost {
  /// Runs work on the main thread, after the current event.
  std::function<void(std::function<void()>)> post_to_main;
  /// Creates the surface's window owned by `owner`; null when that fails.
  std::function<std::unique_ptr<SurfaceWindow>(AppWindow& owner, std::shared_ptr<SurfaceState> state)> create_window;
};

/// Where the surface's input goes: the engine's viewer session with that id. Called on the
/// runtime, one event at a time in the order the input happened.
using SurfaceInputTarget = std::function<void(const std::string& session_id, session::InputEvent event)>;

/// The engine's viewer sessions as an input target: each event to the session's input queue,
/// dropped when the session is gone.
SurfaceInputTarget viewer_sessions_input(std::shared_ptr<session::ViewerSessions> sessions);
/// The engine as the input target; it is not kept alive by the surface (it holds the surface).
SurfaceInputTarget engine_input(std::weak_ptr<engine::Engine> engine);

class SurfaceState final : public session::FrameSink, public std::enable_shared_from_this<SurfaceState> {
public:
  /// A surface with no session, picture, window or layout. Input is delivered on `runtime`.
  static std::shared_ptr<SurfaceState> create(boost::asio::any_io_executor runtime, SurfaceHost host,
                                              Env env = process_env());
  ~SurfaceState() override;

  /// The engine, once it runs; a second call keeps the first target. Input before it is dropped.
  void set_input_target(SurfaceInputTarget target);

  // ---- Placement (main thread)

  /// Shows session `id` over `owner` at `rect` (creating the window on first use), or, without a
  /// rectangle, forgets the layout, forgets the session when it is `id`, and hides the window.
  void place(const std::string& id, const std::optional<native::RectIn>& rect, AppWindow& owner);
  /// Repeats the last placement (the main window moved, was resized or changed its scale); shows
  /// the window again even after `on_end` hid it.
  void replace();

  // ---- The window's handlers (main thread, physical client pixels)

  /// Draws the area: `draw` is called once under the frame lock with the picture (null when there
  /// is none) and where it goes (empty without a picture); it fills the rest of the client area
  /// black and answers the number of picture rows drawn (0 on failure).
  void paint(std::int32_t client_w, std::int32_t client_h,
             const std::function<std::int64_t(const SurfacePicture*, PixelRect)>& draw);
  void pointer_moved(std::int32_t x, std::int32_t y);
  /// `button`: 0 left, 1 right, 2 middle, 3 and 4 the extra buttons.
  void button(std::int32_t x, std::int32_t y, std::uint8_t button, bool down);
  void wheel(std::int32_t dx, std::int32_t dy);
  /// A key by its scan code; auto-repeated presses come as further downs.
  void key(std::uint16_t scancode, bool extended, bool down);
  /// Releases every key and button still held on the surface.
  void focus_lost();

  // ---- FrameSink (engine tasks)

  void on_frame(const std::string& session_id, const session::ViewerFrame& frame) override;
  void on_end(const std::string& session_id) override;

  // ---- Observation (tests and debugging)

  std::optional<std::string> shown_session() const;
  std::uint64_t paint_count() const;
  bool has_window() const { return window_ != nullptr; }
  /// The window, for the window layer's tests; null before the first placement.
  SurfaceWindow* window() const { return window_.get(); }

  SurfaceState(boost::asio::any_io_executor runtime, SurfaceHost host, Env env);

private:
  struct Layout {
    AppWindow* owner = nullptr;
    native::RectIn rect;
  };
  struct FrameState {
    std::optional<std::string> session;
    std::shared_ptr<const SurfacePicture> picture;  ///< the sink's own reference, never copied
    /// `picture` scaled to where it is drawn when it came, if that is not 1:1.
    std::shared_ptr<const SurfacePicture> scaled;
    std::int32_t client_w = 0, client_h = 0;        ///< the client area of the last paint
    std::set<std::pair<std::uint16_t, bool>> keys;  ///< (scan code, extended) held down
    std::set<std::uint8_t> buttons;                 ///< buttons held down
    std::uint64_t paints = 0;
    bool fit = false;
  };
  struct Queued {
    std::string session;
    session::InputEvent event;
  };
  class InputQueue;

  void show_at(const native::RectIn& rect);
  /// Takes the held keys and buttons out of `f` as releases for `f.session`; frame lock held.
  std::vector<Queued> take_held(FrameState& f);
  /// Hands `event` on for the shown session; `sent` then updates what is held (frame lock held).
  void send(session::InputEvent event, const std::function<void(FrameState&)>& sent = {});
  void send_all(std::vector<Queued> events);
  PixelRect picture_rect_locked(const FrameState& f) const;

  const SurfaceHost host_;
  const Env env_;
  std::shared_ptr<InputQueue> input_;

  // Main thread only.
  std::unique_ptr<SurfaceWindow> window_;
  std::optional<Layout> layout_;

  mutable std::mutex frame_mutex_;
  FrameState frame_;
  /// Scales pictures for a fitted surface, one at a time, outside the frame lock.
  std::mutex scale_mutex_;
  common::PicturePool scaled_pool_{3};
  /// A repaint is posted to the main thread and not yet run: frames meanwhile need no new post.
  std::atomic<bool> repaint_posted_{false};
};

}  // namespace tw::shell
