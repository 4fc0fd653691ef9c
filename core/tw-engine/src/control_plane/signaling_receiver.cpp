#include "control_plane/signaling_receiver.hpp"

#include <cstdio>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tw/common/async/timeout.hpp"
#include "tw/engine/envelope_json.hpp"

namespace tw::engine::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

void emit_diagnostic(const SignalingDiagnostic& sink, std::string_view line) {
  if (sink) {
    sink(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

Delivery deliver_signaling_text(std::string_view text, std::span<const crypto::Ed25519PublicKey> keys, std::int64_t now,
                                CpRouter& router, async::Sender<Envelope>& incoming) {
  auto envelope = deserialize_envelope(text);
  if (!envelope) return Delivery::not_an_envelope;
  if (envelope->from != kServerSender) {
    // Another device's message: its flow checks it with that device's key.
    router.route(std::move(*envelope));
    return Delivery::routed;
  }
  // A stale time stamp or a malformed envelope fails every key as well.
  if (!proto::verify_envelope_any(*envelope, keys, now)) return Delivery::bad_signature;
  if (envelope->type == "srv.session_request") {
    incoming.try_send(std::move(*envelope));  // dropped when the loop has gone
    return Delivery::request;
  }
  router.route(std::move(*envelope));
  return Delivery::routed;
}

namespace {

asio::awaitable<void> read_messages(ReceiverParts& parts) {
  for (;;) {
    auto text = co_await parts.socket->read_text();
    if (!text) co_return;
    if (deliver_signaling_text(*text, parts.keys, unix_time(), *parts.router, parts.incoming) ==
        Delivery::bad_signature) {
      emit_diagnostic(parts.diagnostic, "dropping a control-plane message with a bad signature");
    }
  }
}

/// The next envelope to send, into `taken`; false once no sending end is left. An envelope it
/// takes is in `taken` even when the wait it is part of was won by the tick: the tick's race
/// ends only once this has ended, and the envelope is then out of the queue.
asio::awaitable<bool> take_next(async::Receiver<Envelope>& outgoing, std::optional<Envelope>& taken) {
  auto next = co_await outgoing.recv();
  if (!next) co_return false;
  taken = std::move(*next);
  co_return true;
}

asio::awaitable<void> write_messages(ReceiverParts& parts) {
  auto& time = *parts.time;
  std::optional<Envelope> taken;
  for (;;) {
    // Timer tick: a ping, then the buffers of nobody's session ids age out.
    if (!co_await parts.socket->ping()) co_return;
    parts.router->purge();
    const auto next_tick = time.now() + kSignalingPingPeriod;
    for (;;) {
      if (taken) {
        auto write = parts.socket->write_text(serialize_envelope(*taken));
        taken.reset();
        if (!co_await std::move(write)) co_return;
        continue;
      }
      const auto left = next_tick - time.now();
      if (left <= decltype(left)::zero()) break;
      auto take = take_next(parts.outgoing, taken);
      auto open = co_await async::with_timeout(time, std::move(take), left);
      if (open && !*open) co_return;  // no sending end left
      if (!open && !taken) break;     // the tick
    }
  }
}

}  // namespace

asio::awaitable<void> signaling_receiver(ReceiverParts parts) {
  // Reading and writing run side by side on this coroutine's executor (a strand); whichever ends
  // first ends the other.
  auto reader = read_messages(parts);
  auto writer = write_messages(parts);
  co_await (std::move(reader) || std::move(writer));
}

}  // namespace tw::engine::detail
