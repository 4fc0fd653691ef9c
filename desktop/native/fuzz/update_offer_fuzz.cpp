// An update offer as the page hands it to `update_install`: read as the command's record, then
// checked against the running version and the built-in release key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tw/common/json.hpp"
#include "tw/native/command_args.hpp"
#include "tw/updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A version text on its own: read, it must compare equal to itself.
  if (auto v = updater::parse_version(input); v && !(*v == *v)) std::abort();
  auto value = json::parse(input);
  if (!value) return 0;
  auto offer = native::deserialize_offer(*value);
  if (!offer) return 0;
  static const updater::ReleaseKey key = updater::built_in_release_key();
  (void)updater::signed_update_text(key.label, *offer);
  auto checked = updater::check_offer(*offer, "0.9.0", key);
  if (!checked && checked.error().text().empty()) std::abort();  // every refusal says why
  return 0;
}
