#pragma once
/// An already-parsed JSON value: objects keep one value per key (the later one wins when parsed)
/// with their keys in ascending byte order, so records decoded from it meet the keys in that order.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tw::json {

class Value;
using Array = std::vector<Value>;
/// Members sorted by key, keys unique.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
public:
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  /// Integers keep the parser's classification: non-negative ones are unsigned.
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  /// Builds an object; a later duplicate key replaces the earlier one, as when parsed.
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members = {});
  static Value array(std::initializer_list<Value> elements = {}) { return Value(Array(elements)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_object() const noexcept { return kind() == Kind::object; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_string() const noexcept { return kind() == Kind::string; }

  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_u64() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_i64() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const double* as_f64() const noexcept { return std::get_if<double>(&v_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }

  /// The member `key` of an object, or nullptr (also when this is no object).
  const Value* find(std::string_view key) const noexcept;
  /// Sets an object member, keeping keys sorted; turns a null value into an empty object first.
  void set(std::string key, Value value);

  friend bool operator==(const Value&, const Value&) = default;

private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

}  // namespace tw::json
