/*
 * Parses arbitrary bytes as a LAN frame and encodes the result again, so a field read from the
 * wrong offset or a wrongly accepted length shows up as a mismatch.
 */
#include <cstdlib>
#include <span>

#include "tw/proto/probe.hpp"

// Each parsed variant re-encodes to exactly the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto f = tw::proto::parse_lan_auth_frame(in);
  std::vector<std::uint8_t> again;
  if (const auto* c = std::get_if<tw::proto::LanChallenge>(&f)) again = tw::proto::encode_lan_auth_frame(*c);
  else if (const auto* p = std::get_if<tw::proto::LanProof>(&f)) again = tw::proto::encode_lan_auth_frame(*p);
  else return 0;
  // The four-iterator form also compares lengths.
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
  return 0;
}
