#include "tw/transport/path_socket.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "path_private.hpp"
#include "platform/linux/udp_io.hpp"
#include "tw/proto/relayframe.hpp"

namespace tw::transport {

namespace asio = boost::asio;
using namespace path_timing;

PathSocket::PathSocket(std::shared_ptr<PathManager> manager) : manager_(std::move(manager)) {}

namespace {

struct SendTally {
  bool sent_any = false;
  bool blocked = false;
  void add(udp_io::SendResult r) {
    if (r == udp_io::SendResult::sent) sent_any = true;
    if (r == udp_io::SendResult::would_block) blocked = true;
  }
  void queued() { sent_any = true; }
  bool ok() const { return sent_any || !blocked; }
};

void queue_frame(const std::shared_ptr<FrameQueue>& q, Bytes frame, SendTally& tally) {
  // A full or closed queue drops the frame: QUIC recovers the loss.
  q->try_send(boost::system::error_code{}, std::move(frame));
  tally.queued();
}

}  // namespace

bool PathSocket::try_send(std::span<const std::uint8_t> datagram) {
  auto& p = PathAccess::of(*manager_);
  if (p.stopped) return true;
  SendTally tally;
  std::lock_guard lock(p.mutex);
  auto& s = p.state;
  const auto relay_frame = [&] { return proto::encode_relay_data(p.options.session_id, p.options.role, datagram); };
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, PathKind::Direct>) {
          tally.add(udp_io::send_to(p.fd, kind.peer, datagram));
        } else if constexpr (std::is_same_v<K, PathKind::RelayUdp>) {
          if (s.relay) tally.add(udp_io::send_to(p.fd, s.relay->target.udp, relay_frame()));
        } else if constexpr (std::is_same_v<K, PathKind::RelayTcp>) {
          if (s.tcp && s.tcp->outbound) queue_frame(s.tcp->outbound, relay_frame(), tally);
        } else {
          // No path chosen yet: every way that might work, so the handshake takes the first that does.
          for (const auto& d : s.direct) tally.add(udp_io::send_to(p.fd, d.address, datagram));
          if (s.relay && s.relay->registered) tally.add(udp_io::send_to(p.fd, s.relay->target.udp, relay_frame()));
          if (s.tcp && s.tcp->connected && s.tcp->outbound) queue_frame(s.tcp->outbound, relay_frame(), tally);
        }
      },
      s.active.value);
  return tally.ok();
}

namespace {

enum class Verdict { drop, deliver };

struct Classified {
  Verdict verdict = Verdict::drop;
  std::size_t offset = 0;  // where the QUIC datagram starts
  bool wake = false;
};

// Sorts one datagram under the state lock; answers probes and challenges at once.
Classified classify(PathManager::Private& p, const UdpEndpoint& from, std::span<const std::uint8_t> d, TimePoint now) {
  auto& s = p.state;
  Classified c;
  if (d.empty()) return c;

  if (s.relay && from == s.relay->target.udp) {
    auto& r = *s.relay;
    const auto frame = proto::parse_relay_frame(d);
    if (std::holds_alternative<proto::RelayData>(frame)) {
      r.last_heard = now;
      r.last_data = now;
      r.data_seen = true;
      s.stall_count = 0;
      c.verdict = Verdict::deliver;
      c.offset = proto::kRelayHeaderSize;
    } else if (std::holds_alternative<proto::RelayPong>(frame)) {
      if (r.ping_sent) {
        r.rtt = smooth_rtt(r.rtt, now - *r.ping_sent, 4);
        r.ping_sent.reset();
      }
      r.registered = true;
      r.answered_once = true;
      r.last_heard = now;
      if (r.next_send > now + kRelaySend) r.next_send = now + kRelaySend;
    } else if (std::holds_alternative<proto::RelayStatus>(frame)) {
      r.registered = false;
    }
    return c;
  }

  const auto path = std::find_if(s.direct.begin(), s.direct.end(), [&](const DirectPath& x) { return x.address == from; });
  const bool known = path != s.direct.end();

  if (d[0] == proto::kLanProof && d.size() == proto::kLanProofSize) {
    if (!known || !path->needs_proof) return c;
    c.wake = true;
    const auto proof = std::get<proto::LanProof>(proto::parse_lan_auth_frame(d));
    const auto pending = std::find_if(path->pending_challenges.begin(), path->pending_challenges.end(),
                                      [&](const auto& x) { return x.first == proof.nonce; });
    if (pending == path->pending_challenges.end()) return c;
    const auto message = proto::lan_proof_message(proof.nonce, p.tag, p.own_key, p.peer_key);
    if (!crypto::verify_signature(p.peer_key, message, proof.signature)) return c;
    const TimePoint sent = pending->second;
    path->pending_challenges.erase(pending);
    path->rtt = smooth_rtt(path->rtt, now - sent, 8);
    path->proven = true;
    path->last_heard = now;
    return c;
  }

  if (d[0] == proto::kLanChallenge && d.size() == proto::kLanChallengeSize) {
    if (!known || !path->needs_proof) return c;
    c.wake = true;
    const auto challenge = std::get<proto::LanChallenge>(proto::parse_lan_auth_frame(d));
    if (challenge.tag != p.tag) return c;
    // Token bucket: limits how much signing work strangers on the LAN can cause.
    const double elapsed = s.last_refill < now ? std::chrono::duration<double>(now - s.last_refill).count() : 0.0;
    s.tokens = std::min(s.tokens + elapsed * kLanProofRate, kLanProofBurst);
    s.last_refill = now;
    if (s.tokens < 1.0) return c;
    s.tokens -= 1.0;
    const auto message = proto::lan_proof_message(challenge.nonce, p.tag, p.peer_key, p.own_key);
    const auto reply = proto::encode_lan_auth_frame(proto::LanProof{challenge.nonce, p.options.identity->sign(message)});
    udp_io::send_to(p.fd, from, reply);
    return c;
  }

  if ((d[0] == proto::kPathProbe || d[0] == proto::kPathProbeReply) && d.size() == proto::kPathProbeSize) {
    const auto probe = proto::parse_path_probe(d);
    if (!probe || probe->tag != p.tag || !known) return c;
    c.wake = true;
    if (probe->kind == proto::kPathProbe) {
      path->last_heard = now;
      udp_io::send_to(p.fd, from, proto::encode_path_probe(proto::kPathProbeReply, probe->id, p.tag));
    } else {
      const auto pending = std::find_if(path->pending_probes.begin(), path->pending_probes.end(),
                                        [&](const auto& x) { return x.first == probe->id; });
      if (pending != path->pending_probes.end()) {
        const TimePoint sent = pending->second;
        path->pending_probes.erase(pending);
        path->rtt = smooth_rtt(path->rtt, now - sent, 8);
        path->last_heard = now;
      }
    }
    return c;
  }

  if (d[0] >= 0x40 && known) {
    if (!(path->needs_proof && !path->proven)) path->last_heard = now;
    c.verdict = Verdict::deliver;
  }
  return c;
}

}  // namespace

Result<std::optional<std::size_t>> PathSocket::try_recv(std::span<std::uint8_t> buffer) {
  auto r = try_recv_view(buffer);
  if (!r) return fail(r.error());
  if (!*r) return std::optional<std::size_t>{};
  const std::size_t n = std::min((*r)->size(), buffer.size());
  std::copy_n((*r)->begin(), n, buffer.begin());
  return std::optional<std::size_t>{n};
}

Result<std::optional<std::span<const std::uint8_t>>> PathSocket::try_recv_view(std::span<std::uint8_t>) {
  using View = std::optional<std::span<const std::uint8_t>>;
  auto& p = PathAccess::of(*manager_);
  {
    std::lock_guard lock(p.inbound_mutex);
    if (!p.inbound.empty()) {
      relayed_ = std::move(p.inbound.front());
      p.inbound.pop_front();
      return View{relayed_};
    }
  }
  // Whole datagrams, whatever the caller's buffer: they are sorted by their full size.
  if (received_.empty()) received_.resize(65536);
  for (;;) {
    const auto r = udp_io::recv_from(p.fd, received_);
    switch (r.kind) {
      case udp_io::Received::Kind::empty:
        return View{};
      case udp_io::Received::Kind::reset:
        continue;
      case udp_io::Received::Kind::error:
        return fail(r.error);
      case udp_io::Received::Kind::datagram:
        break;
    }
    const std::span<const std::uint8_t> d(received_.data(), r.size);
    Classified c;
    {
      std::lock_guard lock(p.mutex);
      c = classify(p, r.from, d, p.clock->now());
    }
    if (c.wake) p.notify();
    if (c.verdict == Verdict::deliver) return View{d.subspan(c.offset)};
  }
}

asio::awaitable<void> PathSocket::wait_readable() {
  using namespace asio::experimental::awaitable_operators;
  auto& p = PathAccess::of(*manager_);
  {
    std::lock_guard lock(p.inbound_mutex);
    if (!p.inbound.empty()) co_return;
  }
  auto socket_ready = p.socket.async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  auto relay_ready = p.inbound_ready.async_receive(asio::as_tuple(asio::use_awaitable));
  co_await (std::move(socket_ready) || std::move(relay_ready));
}

asio::awaitable<void> PathSocket::wait_writable() {
  auto& p = PathAccess::of(*manager_);
  auto ready = p.socket.async_wait(asio::ip::udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  co_await std::move(ready);
}

Result<asio::ip::udp::endpoint> PathSocket::local_addr() const {
  auto& p = PathAccess::of(*manager_);
  boost::system::error_code ec;
  auto ep = p.socket.local_endpoint(ec);
  if (ec) return fail(ec.message());
  return ep;
}

}  // namespace tw::transport
