#pragma once
/// `invoke_handler`: matches a command by name, reads its arguments and answers the page once,
/// on the main thread. Synchronous bodies run inside the call; asynchronous ones run as tasks on
/// the runtime and their answers come back through `Application::post_to_main`.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "shell/app.hpp"
#include "tw/common/json_value.hpp"

namespace tw::shell {

/// Settles the page's promise; called once, on the main thread.
class Responder {
public:
  virtual ~Responder() = default;
  /// `json` is the result's JSON text ("null" for none).
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string text) = 0;
};

struct Invocation {
  std::string name;
  json::Value args;
  AppWindow* window = nullptr;
  std::shared_ptr<Responder> responder;
};

/// The page's answer when the name is none of the commands.
std::string not_found_text(std::string_view name);

/// The answer of an asynchronous body that ended by an exception (recorded in the crash log).
inline constexpr std::string_view kTaskFailed = "the command stopped unexpectedly";

/// How many commands the window layer holds while the application starts, and its answer to
/// one more.
inline constexpr std::size_t kHeldCommandsLimit = 256;
inline constexpr std::string_view kStillStarting = "Tarnwick is still starting: try again in a moment";

/// True when the name is one of the commands (the invocation is then answered, now or later);
/// false otherwise, and the caller answers with `not_found_text`.
bool invoke_handler(Application& app, const boost::asio::any_io_executor& runtime, Invocation inv);

}  // namespace tw::shell
