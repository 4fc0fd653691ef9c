#pragma once
/// Errors as values: every failure carries the text a user or peer sees.

#include <expected>
#include <string>
#include <string_view>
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

template <class T>
using Result = std::expected<T, Error>;

/// Shorthand for a failed `Result` with the given text.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tw
