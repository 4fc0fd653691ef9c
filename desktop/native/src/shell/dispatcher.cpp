/*
 * Turns an invocation into one settled promise. The name is looked up first, then the application
 * state, and each failure after the lookup is reported through the responder, so true means the
 * page has its answer or will get it. A sync body settles before the call returns; an async one is
 * prepared here, spawned on the runtime and settled by a closure posted back to the main thread.
 */
#include "shell/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>

#include "shell/command_table.hpp"
#include "tw/common/async/task_failure.hpp"

namespace tw::shell {
namespace asio = boost::asio;

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {

void settle(Responder& r, Answer answer) {
  if (answer) r.resolve(std::move(*answer));
  else r.reject(answer.error().text());
}

}  // namespace

bool invoke_handler(Application& app, const asio::any_io_executor& runtime, Invocation inv) {
  const Command* cmd = find_command(inv.name);
  if (cmd == nullptr) return false;
  auto state = app.state();
  if (!state) {
    inv.responder->reject("state not registered for command " + inv.name);
    return true;
  }
  if (cmd->mode == Mode::sync) {
    Call call{app, inv.window, *state, cmd->name};
    settle(*inv.responder, cmd->run(call, inv.args));
    return true;
  }
  // Arguments are checked before anything is spawned, so bad ones are rejected at once on this
  // thread.
  auto start = cmd->prepare(cmd->name, inv.args);
  if (!start) {
    inv.responder->reject(start.error().text());
    return true;
  }
  // The completion handler runs after this function has returned, so it holds a plain pointer: the
  // application must outlive the runtime's tasks. The responder is shared for the same reason.
  Application* a = &app;
  asio::co_spawn(
      runtime, (*start)(AsyncCall{a, std::move(state), std::string(cmd->name)}),
      [a, responder = inv.responder](std::exception_ptr error, Answer answer) {
        // An exception ends this task only: it is recorded and the page is told.
        if (error) {
          async::report_task_failure(error);
          answer = fail(std::string(kTaskFailed));
        }
        a->post_to_main([responder, answer = std::move(answer)]() mutable { settle(*responder, std::move(answer)); });
      });
  return true;
}

}  // namespace tw::shell
