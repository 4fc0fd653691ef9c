#pragma once
/// The surface's diagnostic lines: a sample of the shown pictures, placements and paints,
/// appended to the file named by `TW_SURFACE_DEBUG`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/paths.hpp"
#include "surface/geometry.hpp"

namespace tw::shell {

/// Blue, green and red of 16 pixels spread evenly over a BGRA picture from its first pixel on
/// (48 bytes); a pixel whose three bytes lie beyond the buffer is left out.
std::vector<std::uint8_t> sample_bgr(std::span<const std::uint8_t> pixels);

/// Whether the frame with this number gets a debug line (1, 61, 121, ...).
constexpr bool sampled_frame(std::uint64_t number) { return number % 60 == 1; }

/// "frame #{} {}x{} bytes={} sample(bgr)=[b, g, r, ...]".
std::string frame_debug_line(std::uint64_t number, std::uint64_t width, std::uint64_t height,
                             std::span<const std::uint8_t> pixels);

/// "place session={} css=({},{},{},{}) dpr={} hwnd={} parent={}": the CSS values rounded to whole
/// numbers, the ratio in its shortest exact form.
std::string place_debug_line(std::string_view session, double x, double y, double w, double h, double ratio,
                             std::int64_t window, std::int64_t parent);

/// "paint client={}x{} dest=({},{},{},{}) frame={}x{} StretchDIBits={}", the last value being the
/// number of picture rows drawn (0 when drawing failed).
std::string paint_debug_line(std::int32_t client_w, std::int32_t client_h, PixelRect dest, std::uint32_t picture_w,
                             std::uint32_t picture_h, std::int64_t rows_drawn);

/// Appends `line` and a line feed to the file `TW_SURFACE_DEBUG` names, read at every call;
/// nothing when it is unset. Failures are ignored.
void surface_debug_log(const Env& env, std::string_view line);

}  // namespace tw::shell
