#include "tw/codec/decoder.hpp"

namespace tw::codec {

// Placeholder until the libavcodec decoder lands.
std::expected<std::unique_ptr<VideoDecoder>, CodecError> open_h264_decoder() {
  return std::unexpected(CodecError::unsupported());
}

}  // namespace tw::codec
