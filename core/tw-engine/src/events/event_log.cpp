#include "tw/engine/events.hpp"

#include <iterator>
#include <utility>

namespace tw::engine {

void EventLog::push(EngineEvent event) {
  std::lock_guard lock(mutex_);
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
