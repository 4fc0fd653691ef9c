#pragma once
/// The window layer for the shell's tests: a window that keeps the state asked of it, and an
/// application whose main thread is the test's own (posted work waits until the test runs it).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace tw::shell::testing {

/// A window that remembers whether it is minimized, maximized and shown.
class FakeWindow final : public AppWindow {
public:
  std::string_view label() const override { return "main"; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<bool> is_maximized() override { return maximized; }
  Result<void> set_focus() override { return {}; }

  bool shown = true;
  bool minimized = false;
  bool maximized = false;
};

class FakeApp final : public Application {
public:
  FakeApp() = default;
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  AppWindow* main_window() override { return has_main_window ? &window : nullptr; }
  void exit(int code) override { exit_code = code; }
  bool has_notification_area() override { return notification_area; }
  void post_to_main(std::function<void()> work) override;
  std::shared_ptr<AppState> state() override { return state_; }
  ShellServices& services() override { return services_; }

  /// Runs posted work, in order, until `done` holds; a test failure when nothing more is posted
  /// within `limit`.
  void run_posted_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// Work posted and not yet run.
  std::size_t pending() const;
  /// Runs the work posted so far, in order (work it posts in turn waits).
  void run_pending();

  FakeWindow window;
  bool has_main_window = true;
  bool notification_area = false;
  std::optional<int> exit_code;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  ShellServices services_;

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace tw::shell::testing
