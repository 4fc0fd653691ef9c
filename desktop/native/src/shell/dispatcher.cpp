#include "shell/dispatcher.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
  auto start = cmd->prepare(cmd->name, inv.args);
  if (!start) {
    inv.responder->reject(start.error().text());
    return true;
  }
  Application* a = &app;
  asio::co_spawn(runtime, (*start)(AsyncCall{a, std::move(state), std::string(cmd->name)}),
                 [a, responder = inv.responder](std::exception_ptr error, Answer answer) {
                   // An exception ends this task only: it is recorded and the page is told.
                   if (error) {
                     async::report_task_failure(error);
                     answer = fail(std::string(kTaskFailed));
                   }
                   a->post_to_main([responder, answer = std::move(answer)]() mutable {
                     settle(*responder, std::move(answer));
                   });
                 });
  return true;
}

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

Runtime::Runtime(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < threads; ++i)
    impl_->threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "tw-runtime");
      impl_->io.run();
    });
}

Runtime::~Runtime() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }

}  // namespace tw::shell
