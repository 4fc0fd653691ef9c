#include "tw/codec/encoder.hpp"

#include "tw/codec/codec_error.hpp"

namespace tw::codec {
namespace {

// Placeholder until the libavcodec encoder lands: refuses every configuration.
class PendingEncoder final : public VideoEncoder {
public:
  Result<void> configure(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return fail(CodecError::unsupported().to_error());
  }
  Result<std::vector<EncodedFrame>> encode(const FrameView&, bool) override { return fail("not configured"); }
  void set_bitrate(std::uint32_t) override {}
};

}  // namespace

std::unique_ptr<VideoEncoder> new_h264_encoder() { return std::make_unique<PendingEncoder>(); }

}  // namespace tw::codec
