// Session tickets as presented by a viewer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tw/proto/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // RFC 8032 TEST 1 public key under kid "k1".
  static const tw::proto::CpKeys keys = {
      {"k1", {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
              0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a}}};
  (void)tw::proto::verify_session_ticket(keys, std::string_view(reinterpret_cast<const char*>(data), size), 0);
  return 0;
}
