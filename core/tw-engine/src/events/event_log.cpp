#include "events/event_log.hpp"

#include <iterator>
#include <utility>

namespace tw::engine {

void EventLog::push(EngineEvent event) {
  std::lock_guard lock(mutex_);
  // Each transfers event carries the whole list, so one not fetched yet is out of date once the next
  // comes: replacing it keeps a busy list (thousands of transfers, a change each) from filling the
  // log with copies of itself and pushing every other event out.
  if (std::holds_alternative<event::Transfers>(event.value) && !events_.empty() &&
      std::holds_alternative<event::Transfers>(events_.back().value)) {
    events_.back() = std::move(event);
    return;
  }
  if (events_.size() >= kCapacity) events_.pop_front();
  events_.push_back(std::move(event));
}

std::vector<EngineEvent> EventLog::drain() {
  std::deque<EngineEvent> taken;
  {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return {};
    taken.swap(events_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::string serialize_engine_events(std::span<const EngineEvent> events) {
  std::string out;
  out.reserve(2 + events.size() * 160);  // a typical event's size; one allocation for most lists
  out += '[';
  for (const auto& e : events) {
    if (out.size() > 1) out += ',';
    json::append_text(out, e);
  }
  out += ']';
  return out;
}

}  // namespace tw::engine
