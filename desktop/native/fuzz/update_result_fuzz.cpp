// The installer's result file ("last-result.txt") as the restarted program reads it; a result it
// accepts must reach the page and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tw/common/json.hpp"
#include "tw/native/frontend_records.hpp"
#include "tw/updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = updater::parse_last_result(text);
  if (!result) return 0;
  if (!updater::parse_version(result->version)) std::abort();
  auto back = json::parse(native::serialize_last_update_result(result));
  if (!back || !back->find("version") || !back->find("code")) std::abort();
  if (*back->find("version")->as_string() != result->version) std::abort();
  return 0;
}
