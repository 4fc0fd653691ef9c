#pragma once
// What the libavcodec encoder and decoder share: start-up, owners of the library's objects, the
// diagnostics switch and the text of a failed library call.

#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tw/codec/codec_error.hpp"

namespace tw::codec::detail {

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Once per process: quiets the library's own logging unless diagnostics are on (then verbose).
void av_startup();

// The diagnostics switch TW_MF_DEBUG: on when set to any valid UTF-8 value, even empty.
bool media_debug_enabled();

// "[mf] {name}: Ok("ok")" or "[mf] {name}: Err(...)" on standard error.
void media_debug_line(std::string_view name, int result);

// "{label}: {library message} (0x{code as eight upper-case hex digits})".
CodecError av_failure(std::string_view label, int code);

// The text an encoder or decoder gives when no implementation is available.
inline constexpr std::string_view kNoCodec = "no suitable Media Foundation transform found";

}  // namespace tw::codec::detail
