#include <cstdlib>
#include <string_view>

#include "tw/common/json.hpp"

// Every text that parses must write back to a text that parses to the same value, and reading a
// record from the parsed value must agree with reading it from the text.
namespace {
struct Probe {
  std::uint32_t a = 0;
  std::optional<std::string> b;
  std::vector<std::int16_t> c;
  bool operator==(const Probe&) const = default;
};
constexpr auto json_type(tw::json::Tag<Probe>) {
  using tw::json::field;
  return tw::json::record<Probe>("Probe", field("a", &Probe::a), field("b", &Probe::b),
                                 field("c", &Probe::c).defaulted());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = tw::json::parse(text);
  auto p = tw::json::from_text<Probe>(text);
  if (!v) return 0;
  auto again = tw::json::parse(tw::json::to_text(*v));
  if (!again || !(*again == *v)) std::abort();
  auto pretty = tw::json::parse(tw::json::to_indented_text(*v));
  if (!pretty || !(*pretty == *v)) std::abort();
  auto pv = tw::json::from_value<Probe>(*v);
  // Text refuses duplicate keys that a parsed value has already resolved, so only one direction holds.
  if (p && (!pv || !(*pv == *p))) std::abort();
  return 0;
}
