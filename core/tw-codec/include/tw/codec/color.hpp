#pragma once
/// BGRA <-> YUV 4:2:0 conversion: BT.601 limited range in exact integer arithmetic, so that a
/// picture converts to the same bytes on every machine and with every instruction set.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tw::codec {

/// The instruction sets the converters have kernels for. Every level gives identical bytes.
enum class SimdLevel { scalar, sse2, avx2 };

/// The levels this processor runs, `scalar` first, the fastest last.
std::span<const SimdLevel> available_simd_levels();

/// BGRA (alpha ignored, rows `stride` bytes apart) to tightly packed NV12: a luma plane of
/// `width` × `height` bytes, then interleaved U, V pairs, one per 2 × 2 block.
/// Requires even `width` and `height` ("NV12 needs even dimensions") and `bgra` of at least
/// `stride` × (`height` − 1) + `width` × 4 bytes; a violation aborts. `out` is resized to the exact
/// size and fully overwritten, so its capacity is reused from call to call.
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width, std::size_t height,
                  std::vector<std::uint8_t>& out);

/// A rectangle of pixels: columns x .. x + w − 1 of rows y .. y + h − 1.
struct PixelRect {
  std::size_t x = 0, y = 0, w = 0, h = 0;
};

/// Brings the NV12 picture `nv12` (tightly packed, `width` × `height`, both even) up to date with
/// the BGRA picture under `rect`: the 2 × 2 blocks that `rect` touches are converted, every other
/// byte is left as it was. Each block gets exactly the bytes `bgra_to_nv12` gives it, so a
/// picture kept this way equals a whole conversion of its source. The parts of `rect` outside
/// the picture are ignored. Requires `bgra` of at least `stride` × (`height` − 1) + `width` × 4
/// bytes and `nv12` of `width` × `height` × 3 / 2; a violation aborts.
void bgra_to_nv12_rect(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width, std::size_t height,
                       PixelRect rect, std::span<std::uint8_t> nv12);
void bgra_to_nv12_rect(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width, std::size_t height,
                       PixelRect rect, std::span<std::uint8_t> nv12, SimdLevel level);

/// NV12 whose planes share the row pitch `stride` (chroma plane at `stride` × `height`) to tightly
/// packed BGRA with alpha 255. Requires `stride` ≥ `width` rounded up to even and `nv12` of at
/// least `stride` × (`height` + ⌈`height` / 2⌉) bytes; a violation aborts.
void nv12_to_bgra(std::span<const std::uint8_t> nv12, std::size_t stride, std::size_t width, std::size_t height,
                  std::vector<std::uint8_t>& out);

/// Three separate planes of a 4:2:0 picture, as the decoder hands them out.
struct I420View {
  std::span<const std::uint8_t> y, u, v;
  std::size_t y_stride = 0, u_stride = 0, v_stride = 0;
};

/// I420 to tightly packed BGRA with the same arithmetic as `nv12_to_bgra`. Requires every plane
/// to hold its rows (⌈`width` / 2⌉ × ⌈`height` / 2⌉ chroma samples); a violation aborts.
void i420_to_bgra(const I420View& in, std::size_t width, std::size_t height, std::vector<std::uint8_t>& out);

/// The same conversions on a chosen instruction set (one of `available_simd_levels`).
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width, std::size_t height,
                  std::vector<std::uint8_t>& out, SimdLevel level);
void nv12_to_bgra(std::span<const std::uint8_t> nv12, std::size_t stride, std::size_t width, std::size_t height,
                  std::vector<std::uint8_t>& out, SimdLevel level);
void i420_to_bgra(const I420View& in, std::size_t width, std::size_t height, std::vector<std::uint8_t>& out,
                  SimdLevel level);

}  // namespace tw::codec
