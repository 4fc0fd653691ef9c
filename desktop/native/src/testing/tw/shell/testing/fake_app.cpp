/*
 * Queues work posted from any thread under a mutex and runs it on the thread that calls
 * `run_posted_until` or `run_pending`. The window methods only record flags and succeed.
 */
#include "tw/shell/testing/fake_app.hpp"

#include <gtest/gtest.h>

namespace tw::shell::testing {

Result<void> FakeWindow::show() {
  shown = true;
  return {};
}
Result<void> FakeWindow::hide() {
  shown = false;
  return {};
}
Result<void> FakeWindow::minimize() {
  minimized = true;
  return {};
}
Result<void> FakeWindow::unminimize() {
  minimized = false;
  return {};
}
Result<void> FakeWindow::maximize() {
  maximized = true;
  return {};
}
Result<void> FakeWindow::unmaximize() {
  maximized = false;
  return {};
}

void FakeApp::post_to_main(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(work));
  cv_.notify_all();
}

void FakeApp::run_posted_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // One deadline covers all the waits together, though work already queued still runs after it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) {
      ADD_FAILURE() << "nothing was posted back";
      return;
    }
    auto work = std::move(posted_.front());
    posted_.pop_front();
    // Unlocked first, since the work may call `post_to_main`, which takes the same mutex.
    lock.unlock();
    work();
  }
}

std::size_t FakeApp::pending() const {
  std::lock_guard lock(mutex_);
  return posted_.size();
}

void FakeApp::run_pending() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(mutex_);
    // Emptying the queue in one step lets the work run without the lock.
    now.swap(posted_);
  }
  for (auto& work : now) work();
}

}  // namespace tw::shell::testing
