/*
 * Splits an H.264 Annex B byte stream into NAL units and converts payloads between raw and escaped
 * form. split_annexb first collects the start codes, then cuts the units between them, and has_nal
 * searches its result. The units are spans into the caller's buffer, so that buffer must outlive
 * them.
 */
#include "tw/codec/nal.hpp"

namespace tw::codec {

std::vector<Nal> split_annexb(std::span<const std::uint8_t> s) {
  std::vector<Nal> units;
  const std::size_t n = s.size();
  if (n < 3) return units;
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i + 3 <= n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      if (i + 6 > n) break;
      i += 3;
    } else {
      if (i + 4 > n) break;
      ++i;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k];
    // The next start code's three bytes are cut off, then trailing zeros, which covers four-byte
    // start codes too: 00 00 01 67 00 00 00 01 gives the single unit 67.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    while (end > begin && s[end - 1] == 0) --end;
    if (end == begin) continue;
    units.push_back({static_cast<std::uint8_t>(s[begin] & 0x1F), s.subspan(begin, end - begin)});
  }
  return units;
}

bool has_nal(std::span<const std::uint8_t> stream, std::uint8_t nal_type) {
  for (const Nal& nal : split_annexb(stream))
    if (nal.nal_type == nal_type) return true;
  return false;
}

std::vector<std::uint8_t> remove_emulation_prevention(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  int zeros = 0;
  for (std::uint8_t b : payload) {
    // An 03 after two zeros is an inserted byte: 00 00 03 01 becomes 00 00 01.
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

std::vector<std::uint8_t> add_emulation_prevention(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + 8);
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    // Keeps the payload from imitating a start code: 00 00 01 becomes 00 00 03 01.
    if (zeros >= 2 && b <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

}  // namespace tw::codec
