// Processors without x86 vector kernels: the scalar definitions only.
#include <array>

#include "color_kernels.hpp"

namespace tw::codec::detail {

std::span<const SimdLevel> supported_levels() {
  static const std::array<SimdLevel, 1> all{SimdLevel::scalar};
  return all;
}

const ColorKernels& kernels_for(SimdLevel) { return scalar_kernels(); }

}  // namespace tw::codec::detail
