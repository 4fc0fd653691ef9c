/*
 * Splits a page's message into command name and arguments, refusing unreadable JSON and a missing
 * or non-string name.
 */
#include "tw/native/page_message.hpp"

#include "tw/common/json.hpp"

namespace tw::native {

Result<PageCall> read_page_call(std::string_view json_text) {
  auto message = json::parse(json_text);
  if (!message) return fail(std::string(kUnreadableMessage) + message.error().text());
  const json::Value* cmd = message->find("cmd");
  if (cmd == nullptr || !cmd->is_string()) return fail(std::string(kNeedsName));
  const json::Value* args = message->find("args");
  // Copied out, because both pointers lead into message, which ends here.
  return PageCall{*cmd->as_string(), args != nullptr ? *args : json::Value()};
}

}  // namespace tw::native
