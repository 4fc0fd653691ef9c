/*
 * Parses arbitrary bytes as a relay frame and checks data and status results against the raw
 * input.
 */
#include <cstdlib>
#include <span>

#include "tw/proto/relayframe.hpp"

// Parsed views stay inside the input, and a data frame re-encodes to the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto f = tw::proto::parse_relay_frame(in);
  if (const auto* d = std::get_if<tw::proto::RelayData>(&f)) {
    // The payload starts right behind the 18-byte header, even when it is empty.
    if (d->payload.data() != data + 18 || d->payload.size() != size - 18) std::abort();
    // The parser passes on any role byte, but Role names only 1 and 2.
    if (d->role == 1 || d->role == 2) {
      const auto again = tw::proto::encode_relay_data(d->session_id, static_cast<tw::proto::Role>(d->role), d->payload);
      if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
    }
  } else if (const auto* s = std::get_if<tw::proto::RelayStatus>(&f)) {
    if (size < 2 || s->code != data[1]) std::abort();
  }
  return 0;
}
