#pragma once
// The engine's queue of events for the front end.

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "tw/engine/events.hpp"

namespace tw::engine {

/// The events queued for the front end, oldest first; at most 512, a push beyond that drops the
/// oldest. A transfers event pushed right after another replaces it (the newer list holds all the
/// older one said). Shared by every task and thread that reports; each call takes the lock once, for
/// the queue operation alone.
class EventLog {
public:
  static constexpr std::size_t kCapacity = 512;

  void push(EngineEvent event);
  /// Every queued event in order; the log is empty afterwards.
  std::vector<EngineEvent> drain();

private:
  std::mutex mutex_;
  std::deque<EngineEvent> events_;
};

}  // namespace tw::engine
