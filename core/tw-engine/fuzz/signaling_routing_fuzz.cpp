// The signaling receiver's handling of what the service sends, after a message is read: each input
// is a script of operations on one connection's router, as the flows and the receiver's timer use
// it. Operations, one byte each followed by its data:
//   0 text        a text message as it arrives
//   1 text        the same, re-signed as the service would sign it now (so that the service's own
//                 messages pass the signature check and go on to the queue or the router)
//   2 sid         a flow subscribes to a session id (the last subscription of an id wins)
//   3 n           the n-th live subscription is dropped
//   4 n           the n-th live subscription takes what waits for it
//   5 seconds     time passes and the timer purges the buffers
// where text and sid are a two-byte length and that many bytes. Properties every input keeps:
//   - a message that is not an envelope is ignored, and one from the service that no key verifies
//     is dropped: neither reaches a flow;
//   - the incoming queue holds only verified "srv.session_request" envelopes;
//   - a subscription receives only messages of its own session id, and a new one no more than the
//     buffer holds;
//   - what a flow receives is an envelope the receiver delivered, unchanged.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/signaling_receiver.hpp"
#include "tw/engine/envelope_json.hpp"

namespace {

using namespace tw::engine;
using tw::engine::detail::Delivery;

constexpr std::int64_t kNow = 1'750'000'000;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::string_view text() {
    const std::size_t wanted = std::size_t{byte()} << 8 | byte();
    const std::size_t n = std::min(wanted, size - std::min(at, size));
    const std::string_view out(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    return out;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto service = tw::crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
  static const auto other = tw::crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{8});
  static const std::vector<tw::crypto::Ed25519PublicKey> keys{other.public_key(), service.public_key()};

  auto clock = std::make_shared<tw::ManualClock>();
  auto router = std::make_shared<CpRouter>(clock);
  auto [incoming_tx, incoming_rx] = tw::async::make_channel<Envelope>(tw::async::kUnbounded);
  std::vector<CpSubscription> subscriptions;
  // Every envelope delivered to the router, as serialized: what a flow receives must be one of them.
  std::vector<std::string> routed;

  Reader in{data, size};
  while (!in.done()) {
    switch (in.byte() % 6) {
      case 0:
      case 1: {
        const bool resign = in.data[in.at - 1] % 6 == 1;
        std::string text(in.text());
        if (resign) {
          auto envelope = deserialize_envelope(text);
          if (!envelope) break;
          envelope->ts = kNow;
          tw::proto::sign_envelope(*envelope, service);
          text = serialize_envelope(*envelope);
        }
        const auto envelope = deserialize_envelope(text);
        const auto delivery = tw::engine::detail::deliver_signaling_text(text, keys, kNow, *router, incoming_tx);
        if (!envelope) {
          check(delivery == Delivery::not_an_envelope);
          break;
        }
        const bool from_service = envelope->from == kServerSender;
        const bool verified = tw::proto::verify_envelope_any(*envelope, keys, kNow).has_value();
        if (from_service && !verified) {
          check(delivery == Delivery::bad_signature);
        } else if (from_service && envelope->type == "srv.session_request") {
          check(delivery == Delivery::request);
        } else {
          check(delivery == Delivery::routed);
          routed.push_back(serialize_envelope(*envelope));
        }
        break;
      }
      case 2: {
        SignalingHandle handle{incoming_tx, router};
        subscriptions.push_back(subscribe_cp_messages(handle, std::string(in.text())));
        // Taken over from the buffer: no more than it may hold.
        check(subscriptions.back().queue().size() <= CpRouter::kPendingLimit);
        break;
      }
      case 3:
        if (!subscriptions.empty()) subscriptions.erase(subscriptions.begin() + in.byte() % subscriptions.size());
        break;
      case 4:
        if (!subscriptions.empty()) {
          auto& sub = subscriptions[in.byte() % subscriptions.size()];
          for (;;) {
            auto [status, message] = sub.queue().try_recv();
            if (status != tw::async::RecvStatus::item) break;
            check(message->sid == sub.session_id());
            check(std::find(routed.begin(), routed.end(), serialize_envelope(*message)) != routed.end());
          }
        }
        break;
      case 5:
        clock->advance(std::chrono::seconds(in.byte()));
        router->purge();
        break;
    }
  }
  for (;;) {
    auto [status, request] = incoming_rx.try_recv();
    if (status != tw::async::RecvStatus::item) break;
    check(request->from == kServerSender && request->type == "srv.session_request");
    check(tw::proto::verify_envelope_any(*request, keys, kNow).has_value());
  }
  return 0;
}
