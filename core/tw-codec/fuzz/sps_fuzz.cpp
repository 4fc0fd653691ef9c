// Access units from the network: splitting, normalising and SPS rewriting must take any bytes,
// and a rewritten SPS must rewrite to itself.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tw/codec/nal.hpp"
#include "tw/codec/sps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (tw::codec::needs_normalizing(input)) (void)tw::codec::normalize_access_unit(input);

  // Every unit as an SPS, whatever its type byte says.
  for (const tw::codec::Nal& nal : tw::codec::split_annexb(input)) {
    std::vector<std::uint8_t> unit(nal.bytes.begin(), nal.bytes.end());
    unit[0] = static_cast<std::uint8_t>((unit[0] & 0xE0) | tw::codec::kNalSps);
    if (auto once = tw::codec::rewrite_sps(unit, 1)) {
      auto twice = tw::codec::rewrite_sps(*once, 1);
      if (!twice || *twice != *once) __builtin_trap();
    }
  }

  const auto escaped = tw::codec::add_emulation_prevention(input);
  if (tw::codec::remove_emulation_prevention(escaped) != std::vector<std::uint8_t>(input.begin(), input.end()))
    __builtin_trap();
  return 0;
}
