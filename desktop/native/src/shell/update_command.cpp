// update_install: the updater checks, downloads and hands the offer to its installer; the program
// then ends after a short delay so that the installer can replace it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "shell/async_commands.hpp"
#include "tw/updater/updater.hpp"

namespace tw::shell {

Task update_install(AsyncCall call, native::Offer offer) {
  if (!call.state->updater) co_return fail(std::string(kNotAvailable));
  auto installed = co_await call.state->updater->install(std::move(offer));
  if (!installed) co_return fail(installed.error());
  Application* app = call.app;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, updater::exit_after_delay([app] { app->post_to_main([app] { app->exit(0); }); }),
                        boost::asio::detached);
  co_return std::string("null");
}

}  // namespace tw::shell
