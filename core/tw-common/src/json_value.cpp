/*
 * Keeps an object's members sorted by key, so lookup and insertion use binary search and members
 * come out in key order, not insertion order.
 */
#include "tw/common/json_value.hpp"

#include <algorithm>

namespace tw::json {

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v;
  v.v_ = Object();
  // Going through set means a repeated key keeps its last value: a=1 then a=2 leaves one member,
  // a=2.
  for (const auto& [k, e] : members) v.set(std::string(k), e);
  return v;
}

const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = as_object();
  if (!o) return nullptr;
  auto it = std::lower_bound(o->begin(), o->end(), key, [](const auto& m, std::string_view k) { return m.first < k; });
  if (it == o->end() || it->first != key) return nullptr;
  return &it->second;
}

void Value::set(std::string key, Value value) {
  // Null becomes an empty object here; any other non-object kind makes std::get throw.
  if (is_null()) v_ = Object();
  Object& o = std::get<Object>(v_);
  auto it = std::lower_bound(o.begin(), o.end(), key, [](const auto& m, const std::string& k) { return m.first < k; });
  if (it != o.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    o.emplace(it, std::move(key), std::move(value));
  }
}

}  // namespace tw::json
