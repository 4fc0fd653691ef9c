#pragma once
/// Clipboard text of this PC.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tw/common/result.hpp"

namespace tw::input {

/// At most this many UTF-16 code units are read or written per operation.
inline constexpr std::size_t kClipboardMaxUnits = 524'288;

class ClipboardAccess {
public:
  virtual ~ClipboardAccess() = default;
  /// The clipboard's text, none when it holds no text.
  virtual Result<std::optional<std::string>> get_text() = 0;
  /// Replaces the clipboard's content with `text` (UTF-8).
  virtual Result<void> set_text(std::string_view text) = 0;
  /// A counter that moves on every change of the clipboard, this object's own writes included
  /// (the new value is visible when `set_text` returns); reading leaves it unchanged.
  virtual std::uint32_t sequence_number() = 0;
};

/// The X11 clipboard (the CLIPBOARD selection as UTF8_STRING) of `display` (empty: $DISPLAY),
/// served by a thread of its own with its own connection, started on first use.
std::shared_ptr<ClipboardAccess> new_clipboard(std::string display = {});

/// Text as read from a clipboard: up to the first NUL, invalid UTF-8 replaced by U+FFFD, cut
/// after `kClipboardMaxUnits` UTF-16 code units (never inside a surrogate pair).
std::string clipboard_text_from_bytes(std::string_view bytes);

}  // namespace tw::input
