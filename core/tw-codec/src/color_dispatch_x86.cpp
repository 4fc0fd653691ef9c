// x86-64: SSE2 is part of the base instruction set; AVX2 is used when the processor has it.
#include <array>

#include "color_kernels.hpp"

namespace tw::codec::detail {

const ColorKernels& sse2_kernels();
const ColorKernels& avx2_kernels();

std::span<const SimdLevel> supported_levels() {
  static const std::array<SimdLevel, 3> all{SimdLevel::scalar, SimdLevel::sse2, SimdLevel::avx2};
  static const std::size_t count = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? std::size_t{3} : std::size_t{2};
  }();
  return {all.data(), count};
}

const ColorKernels& kernels_for(SimdLevel level) {
  switch (level) {
    case SimdLevel::sse2: return sse2_kernels();
    case SimdLevel::avx2: return avx2_kernels();
    case SimdLevel::scalar: break;
  }
  return scalar_kernels();
}

}  // namespace tw::codec::detail
