/*
 * Carries out page commands on the window, the secure store, exports and the drawing surface, and
 * turns each outcome into JSON text or an error. The secure-storage commands first pass through
 * page_store, which refuses reserved keys before it looks for a store. Window and store results go
 * through null_or, so success without a value reads as null. surface_set differs in that it only
 * queues its work and answers before that work has run.
 */
#include "shell/sync_commands.hpp"

#include "surface/surface.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/utf8.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/native/frontend_records.hpp"
#include "tw/updater/updater.hpp"

namespace tw::shell {
namespace {

constexpr std::string_view kNull = "null";

Answer null_or(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return std::string(kNull);
}

Answer json_text(std::string_view s) { return json::to_text(std::string(s)); }

// The key is judged first, so a reserved key gets the same refusal whether or not a store exists.
// The pointer is borrowed from the state, which keeps ownership.
Result<crypto::SecureStore*> page_store(Call& call, std::string_view key) {
  if (!page_secure_key(key)) return fail("that key is reserved for the application");
  if (!call.state.store) return fail(std::string(kNotAvailable));
  return call.state.store.get();
}

}  // namespace

// Decided by the file the key reaches, whatever its spelling.
bool page_secure_key(std::string_view key) {
  // True here does not mean the key is usable: it lets an invalid key through to the store, whose
  // error then reaches the page.
  if (!crypto::valid_store_key(key)) return true;  // the store refuses it in its own words
  const std::string entry = crypto::store_file_name(key);
  // Seed entries share a prefix, so the file name made from that prefix loses its ".bin" and
  // serves as a start to compare with. This relies on store_file_name ending in ".bin"; a result
  // shorter than that would make the subtraction wrap.
  std::string seeds = crypto::store_file_name(crypto::kDeviceSeedKeyPrefix);
  seeds.resize(seeds.size() - std::string_view(".bin").size());
  return !entry.starts_with(seeds) && entry != crypto::store_file_name(crypto::kRecordingKeyKey) &&
         entry != crypto::store_file_name(crypto::kPermanentPasswordRecordKey);
}

// The flag tells the page that this build trusts a release key made for it rather than the
// release signer's.
Answer app_info(Call& call) {
  return native::serialize_app_info(
      {std::string(kVersion), updater::dev_release_key(), call.app.has_notification_area()});
}

Answer window_minimize(Call& call) { return null_or(call.window->minimize()); }

Answer window_toggle_maximize(Call& call) {
  // The current state is asked for first; if that fails, the window is left as it is.
  auto maximized = call.window->is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  return null_or(*maximized ? call.window->unmaximize() : call.window->maximize());
}

Answer secure_get(Call& call, std::string key) {
  auto store = page_store(call, key);
  if (!store) return std::unexpected(store.error());
  auto v = (*store)->get(key);
  if (!v) return std::unexpected(v.error());
  // A missing entry is a success and answers null, distinct from an empty stored value, which
  // answers an empty string.
  if (!*v) return std::string(kNull);
  const std::string_view bytes(reinterpret_cast<const char*>((*v)->data()), (*v)->size());
  std::string text;
  // Stored bytes need not be UTF-8, but JSON text must be, so invalid sequences become U+FFFD.
  // Such a value does not read back byte for byte.
  for (char32_t c : common::decode_utf8_lossy(bytes)) common::append_utf8(text, c);
  return json_text(text);
}

Answer secure_set(Call& call, std::string key, std::string value) {
  auto store = page_store(call, key);
  if (!store) return std::unexpected(store.error());
  return null_or((*store)->put(key, common::as_bytes(value)));
}

Answer secure_remove(Call& call, std::string key) {
  auto store = page_store(call, key);
  if (!store) return std::unexpected(store.error());
  return null_or((*store)->remove(key));
}

Answer recording_release(Call& call) {
  call.app.services().recordings->release();
  return std::string(kNull);
}

Answer open_external_command(Call& call, std::string url) {
  return null_or(open_external(url, call.app.services().runner));
}

Answer save_export_command(Call& call, std::string name, std::string content) {
  auto path = save_export(export_folder(call.app.services().env), name, content);
  if (!path) return std::unexpected(path.error());
  // Answers the path really used, whose file name may have gained a number.
  return json_text(path_text(*path));
}

// The placement runs on the main thread after this call: the answer comes before the surface
// moves.
Answer surface_set(Call& call, std::string id, std::optional<native::RectIn> rect) {
  AppWindow* main = call.app.main_window();
  if (main == nullptr) return fail("no main window");
  auto surface = call.state.surface;
  if (!surface) return fail(std::string(kNotAvailable));
  // The closure owns the id because this call's arguments are gone when it runs. The window is
  // held as a plain pointer, so it must still exist at that time.
  call.app.post_to_main([surface, main, id = std::move(id), rect] { surface->place(id, rect, *main); });
  return std::string(kNull);
}

Answer update_last_result(Call& call) {
  (void)call;
  return native::serialize_last_update_result(updater::update_last_result());
}

}  // namespace tw::shell
