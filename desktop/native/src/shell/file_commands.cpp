// The file screen's commands: browsing this PC and the other PC of a viewer session, and starting
// transfers between them.

#include "shell/async_commands.hpp"
#include "tw/engine/engine.hpp"
#include "tw/files/entry.hpp"

namespace tw::shell {

// Browsing this PC uses static functions of the engine class, so local_roots and local_list need
// no engine object and skip the check the other commands make.
Task local_roots(AsyncCall) { co_return files::serialize_entry_ui(engine::Engine::local_roots()); }

Task local_list(AsyncCall, std::string path) {
  auto listing = co_await engine::Engine::local_list(std::move(path));
  if (!listing) co_return fail(listing.error());
  co_return files::serialize_listing_ui(*listing);
}

// The call is taken by value, so the coroutine frame holds its own copy and call.state stays
// usable across the co_await. A reference could dangle once the dispatcher has returned.
Task files_roots(AsyncCall call, std::string id) {
  if (!call.state->engine) co_return fail(std::string(kNotAvailable));
  auto roots = co_await call.state->engine->files_roots(std::move(id));
  if (!roots) co_return fail(roots.error());
  co_return files::serialize_entry_ui(*roots);
}

Task files_list(AsyncCall call, std::string id, std::string path) {
  if (!call.state->engine) co_return fail(std::string(kNotAvailable));
  auto listing = co_await call.state->engine->files_list(std::move(id), std::move(path));
  if (!listing) co_return fail(listing.error());
  co_return files::serialize_listing_ui(*listing);
}

// The direction and conflict texts are passed on unread: the engine decides which values it
// accepts, and its error becomes the rejection.
Task transfer_start(AsyncCall call, std::string id, std::string direction, std::string source, std::string target,
                    std::string conflict) {
  if (!call.state->engine) co_return fail(std::string(kNotAvailable));
  auto ids = co_await call.state->engine->transfer_start(std::move(id), std::move(direction), std::move(source),
                                                         std::move(target), std::move(conflict));
  if (!ids) co_return fail(ids.error());
  // One request may yield several transfers, so the answer is the serialized list of ids.
  co_return json::to_text(*ids);
}

}  // namespace tw::shell
