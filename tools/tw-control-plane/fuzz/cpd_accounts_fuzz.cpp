// The stand-in service's accounts file, read and checked as tw-cpd reads it at start.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tw/control_plane/service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tw::control_plane::read_accounts_file(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
