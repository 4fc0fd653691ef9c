#pragma once
/// A call from the page as the bridge hands it over: the message's JSON text, holding the
/// command's name in "cmd" and its arguments in "args".

#include <string>
#include <string_view>

#include "tw/common/json_value.hpp"
#include "tw/common/result.hpp"

namespace tw::native {

/// The beginning of the refusal of a message that is no readable JSON; the reader's text follows.
inline constexpr std::string_view kUnreadableMessage = "the command message cannot be read: ";
/// The refusal of a message without a command name.
inline constexpr std::string_view kNeedsName = "a command message needs a name in \"cmd\"";

struct PageCall {
  std::string name;
  /// Null when the message has none.
  json::Value args;
};

/// Reads a command message from its JSON text.
Result<PageCall> read_page_call(std::string_view json_text);

}  // namespace tw::native
