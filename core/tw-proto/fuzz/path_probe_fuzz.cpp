#include <cstdlib>
#include <span>

#include "tw/proto/probe.hpp"

// A parsed probe re-encodes to exactly the input; everything else is refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (const auto p = tw::proto::parse_path_probe(in)) {
    const auto again = tw::proto::encode_path_probe(p->kind, p->id, p->tag);
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
  }
  return 0;
}
