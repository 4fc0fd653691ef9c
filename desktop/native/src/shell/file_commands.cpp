// The file screen's commands that need no session: browsing this PC.

#include "shell/async_commands.hpp"
#include "tw/engine/file_commands.hpp"

namespace tw::shell {

Task local_roots(AsyncCall) { co_return files::serialize_entry_ui(engine::local_roots()); }

Task local_list(AsyncCall, std::string path) {
  auto list = engine::local_list(std::move(path));
  auto listing = co_await std::move(list);
  if (!listing) co_return fail(listing.error());
  co_return files::serialize_listing_ui(*listing);
}

}  // namespace tw::shell
