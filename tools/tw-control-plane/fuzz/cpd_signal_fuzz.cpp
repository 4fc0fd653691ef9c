// Signaling frames from the two devices of a requested session, one a line: the first byte picks
// the sender (bit 0: the host) and whether the frame, read as an envelope, is signed again with
// the sender's key, named as from it and dated now (bit 1), so that the host's answers and the relay of
// peer messages are reached past their signature checks. A final look at the session reads what
// its answer made of it.
#include <cstddef>
#include <cstdint>

#include "fuzz_world.hpp"
#include "tw/engine/envelope_json.hpp"

namespace {

using tw::control_plane::fuzzing::World;
constexpr int kMaxFrames = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World world;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int frames = 0; frames < kMaxFrames && !input.empty(); ++frames) {
    const auto newline = input.find('\n');
    std::string_view line = input.substr(0, newline);
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
    if (line.empty()) continue;
    const auto how = static_cast<unsigned char>(line[0]);
    line.remove_prefix(1);
    const bool from_host = (how & 1) != 0;
    const std::string& sender = from_host ? world.host : world.viewer;
    std::string text = world.fill(line);
    if ((how & 2) != 0) {
      if (auto envelope = tw::engine::deserialize_envelope(text)) {
        envelope->from = sender;
        envelope->ts =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        tw::proto::sign_envelope(*envelope, from_host ? world.host_key : world.viewer_key);
        text = tw::engine::serialize_envelope(*envelope);
      }
    }
    world.core->on_frame(sender, text);
  }
  (void)world.call("GET", "/v1/sessions/" + world.sid + "/ready?device_id=" + world.viewer, {}, world.token);
  return 0;
}
