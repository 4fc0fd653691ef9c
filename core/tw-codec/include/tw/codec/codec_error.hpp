#pragma once
/// The failure of a codec operation.

#include <string>
#include <string_view>
#include <utility>

#include "tw/common/result.hpp"

namespace tw::codec {

/// What went wrong in an encoder or decoder call. The session layers only ever see `text()`.
class CodecError {
public:
  enum class Kind {
    /// No codec of this kind on this platform.
    unsupported,
    /// The media framework refused a step; the detail names the step and the framework's reason.
    /// The display prefix is the one the product has always shown for this kind.
    media_foundation,
    /// The caller handed in something the codec cannot take.
    invalid_input,
  };

  static CodecError unsupported() { return CodecError(Kind::unsupported, {}); }
  static CodecError media_foundation(std::string detail) {
    return CodecError(Kind::media_foundation, std::move(detail));
  }
  static CodecError invalid_input(std::string_view detail) {
    return CodecError(Kind::invalid_input, std::string(detail));
  }

  Kind kind() const noexcept { return kind_; }
  /// The carried text without the kind's prefix (empty for `unsupported`).
  const std::string& detail() const noexcept { return detail_; }

  /// "codec is not supported on this platform", "media foundation: {detail}" or
  /// "invalid input: {detail}".
  std::string text() const {
    switch (kind_) {
      case Kind::unsupported: return "codec is not supported on this platform";
      case Kind::media_foundation: return "media foundation: " + detail_;
      case Kind::invalid_input: return "invalid input: " + detail_;
    }
    return {};
  }

  /// The error value the encoder and decoder interfaces hand on.
  Error to_error() const { return Error(text()); }

  friend bool operator==(const CodecError&, const CodecError&) = default;

private:
  CodecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace tw::codec
