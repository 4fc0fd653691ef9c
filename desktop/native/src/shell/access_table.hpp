#pragma once
/// Which of the window layer's own commands a page may call, from which window and which kind of
/// page. The application's commands are not looked up here: they need the app's own page.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw::shell {

/// A page served from the program's own front end, or any other.
enum class PageContext { local, remote };

struct CommandGrant {
  PageContext context = PageContext::local;
  std::vector<std::string> windows;  ///< labels, matched exactly
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  bool check_app_commands = false;
};

/// Who calls: the kind of page and the label of its window.
struct Caller {
  PageContext context = PageContext::remote;
  std::string_view window;
};

/// The window layer's own commands are named "feature:command"; the application's never hold a colon.
bool is_layer_command(std::string_view name);

/// The grants: the window layer's state queries, the application information and the two drag
/// region actions, each for the app's own page in the window "main".
AccessTable default_access_table();

/// Whether the layer command may run for this caller: a grant matches and no denial does.
bool allows_layer_command(const AccessTable& table, std::string_view command, const Caller& caller);

/// Whether an application command from this caller reaches the dispatcher.
bool allows_app_command(const AccessTable& table, std::string_view command, const Caller& caller);

/// The refusal text of a call the table does not allow.
std::string refused_text(std::string_view command);

}  // namespace tw::shell
