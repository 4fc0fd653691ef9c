#pragma once
/// Errors as values: every failure carries the text a user or peer sees.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tw {

/// An error with its display text. Callers put their context before the cause with ": ".
class Error {
public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  /// The display text.
  const std::string& text() const noexcept { return text_; }

  /// A new error reading "{context}: {this text}".
  Error context(std::string_view context) const {
    std::string t;
    t.reserve(context.size() + 2 + text_.size());
    t.append(context).append(": ").append(text_);
    return Error(std::move(t));
  }

  friend bool operator==(const Error&, const Error&) = default;

private:
  std::string text_;
};

/// The outcome of an operation that can fail. A class rather than an alias of `std::expected` so that
/// it can be `[[nodiscard]]`: a result dropped by mistake is a compile-time warning, not a silent
/// success. Dropping one on purpose is spelt `std::ignore = ...` with the reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}

  // libstdc++ 12's value comparison of `std::expected` is unconstrained, so it would also match a
  // whole `Result` and make comparisons ambiguous; these exact matches keep the standard meaning.
  friend constexpr bool operator==(const Result& x, const Result& y) { return base(x) == base(y); }
  friend constexpr bool operator==(const Result& x, const std::expected<T, Error>& y) { return base(x) == y; }
  template <class E>
  friend constexpr bool operator==(const Result& x, const std::unexpected<E>& e) {
    return base(x) == e;
  }
  template <class U>
  requires(!std::is_void_v<T> && !std::is_base_of_v<std::expected<T, Error>, U>) friend constexpr bool operator==(
      const Result& x, const U& value) {
    return base(x) == value;
  }

private:
  static constexpr const std::expected<T, Error>& base(const Result& r) { return r; }
};

/// Shorthand for a failed `Result` with the given text.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tw
