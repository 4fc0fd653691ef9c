/*
 * Sends and receives QUIC datagrams over whichever path the manager has active: straight to the
 * peer, through the relay over UDP, or through the relay over TCP. Sending reads the active path
 * under the state lock and reports false or a short count when the caller should wait for room.
 * Receiving takes relay-over-TCP datagrams first, then a batch from the UDP socket, where control
 * frames update the shared path state and only QUIC data comes out. The receive buffers have no
 * lock, so receive calls must not overlap.
 */
#include "tw/transport/path_socket.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "path_private.hpp"
#include "platform/linux/udp_io.hpp"
#include "tw/proto/relayframe.hpp"

namespace tw::transport {

namespace asio = boost::asio;
using namespace path_timing;

struct PathSocket::Impl {
  // Owns the bytes that the spans in `ready` point into, so filling it again invalidates them.
  udp_io::RecvBatch batch;
  // The QUIC datagrams of the batch not yet handed out, in order, where the kernel put them.
  std::vector<std::span<const std::uint8_t>> ready;
  std::size_t next = 0;
  // The batch handed out found the queue empty: reading again at once would only find that out
  // once more. Skips one read; a caller that waits has the reactor look at the socket again.
  bool drained = false;
  Bytes relayed;       // the datagram last taken from the relay over TCP
  Bytes relay_header;  // what goes before each datagram on the relay
  std::atomic<bool> gso{true};
};

PathSocket::PathSocket(std::shared_ptr<PathManager> manager)
    : manager_(std::move(manager)), impl_(std::make_unique<Impl>()) {
  const auto& p = PathAccess::of(*manager_);
  udp_io::tune_socket(p.fd);
  const auto& o = p.options;
  // With an empty payload the encoded frame is the header alone. Batched relay sends put it before
  // each datagram instead of encoding whole frames.
  impl_->relay_header = proto::encode_relay_data(o.session_id, o.role, {});
}

PathSocket::~PathSocket() = default;

namespace {

// Sums up one datagram sent several ways. Only a send that was blocked somewhere and succeeded
// nowhere is worth retrying: one success and two blocked gives ok, and so does a hard error alone,
// because the datagram then counts as lost.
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
  // Counted as sent even if the queue dropped it, so a full queue never makes the caller wait for
  // the UDP socket to become writable.
  tally.queued();
}

// One datagram to the active path, under the state lock.
bool send_locked(PathManager::Private& p, std::span<const std::uint8_t> datagram) {
  SendTally tally;
  auto& s = p.state;
  const auto relay_frame = [&] { return proto::encode_relay_data(p.options.session_id, p.options.role, datagram); };
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, PathKind::Direct>) {
          tally.add(udp_io::send_to(p.fd, kind.peer, datagram));
        } else if constexpr (std::is_same_v<K, PathKind::RelayUdp>) {
          // With no relay set nothing is tallied, so the result is ok and the datagram is lost
          // like any other.
          if (s.relay) tally.add(udp_io::send_to(p.fd, s.relay->target.udp, relay_frame()));
        } else if constexpr (std::is_same_v<K, PathKind::RelayTcp>) {
          if (s.tcp && s.tcp->outbound) queue_frame(s.tcp->outbound, relay_frame(), tally);
        } else {
          // No path chosen yet: every way that might work, so the handshake takes the first that does.
          for (const auto& d : s.direct) tally.add(udp_io::send_to(p.fd, d.address, datagram));
          // The relay takes part here only once registered, whereas a path already chosen as relay
          // is used without that check.
          if (s.relay && s.relay->registered) tally.add(udp_io::send_to(p.fd, s.relay->target.udp, relay_frame()));
          if (s.tcp && s.tcp->connected && s.tcp->outbound) queue_frame(s.tcp->outbound, relay_frame(), tally);
        }
      },
      s.active.value);
  return tally.ok();
}

}  // namespace

bool PathSocket::try_send(std::span<const std::uint8_t> datagram) {
  auto& p = PathAccess::of(*manager_);
  // Reported as sent, so a caller does not wait for room on a stopped manager.
  if (p.stopped) return true;
  std::lock_guard lock(p.mutex);
  return send_locked(p, datagram);
}

// Returns how many datagrams were dealt with, counting from the front; a caller retries from that
// index.
std::size_t PathSocket::try_send_batch(std::span<const std::uint8_t> data, std::size_t segment) {
  // Rounds up, as the last datagram may be short: 3000 bytes with a segment of 1200 give (3000 +
  // 1199) / 1200 = 3, the last one 600 bytes long.
  const std::size_t total = segment == 0 ? 0 : (data.size() + segment - 1) / segment;
  auto& p = PathAccess::of(*manager_);
  if (p.stopped || total == 0) return total;
  std::lock_guard lock(p.mutex);
  auto& s = p.state;
  if (total > 1) {
    if (const auto* direct = std::get_if<PathKind::Direct>(&s.active.value))
      return udp_io::send_batch(p.fd, direct->peer, {}, data, segment, impl_->gso);
    if (std::holds_alternative<PathKind::RelayUdp>(s.active.value)) {
      if (!s.relay) return total;  // nowhere to send: lost
      return udp_io::send_batch(p.fd, s.relay->target.udp, impl_->relay_header, data, segment, impl_->gso);
    }
  }
  // The relay over TCP takes frames one by one; before a path is chosen each datagram goes every
  // way that might work.
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t off = i * segment;
    if (!send_locked(p, data.subspan(off, std::min(segment, data.size() - off)))) return i;
  }
  return total;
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
  // The checks below read the first byte, so an empty datagram has to leave here.
  if (d.empty()) return c;

  // Everything from the relay's address ends in this branch, so it can never count as traffic on a
  // direct path.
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
      // Each ping gives at most one sample; a further pong still confirms the registration but
      // leaves the round trip alone. With weight 4, an old 40 ms and a sample of 80 ms give (3 *
      // 40 + 80) / 4 = 50 ms.
      if (r.ping_sent) {
        r.rtt = smooth_rtt(r.rtt, now - *r.ping_sent, 4);
        r.ping_sent.reset();
      }
      r.registered = true;
      r.answered_once = true;
      r.last_heard = now;
      // Only ever brings the next send nearer: one due in 2 s moves to 500 ms from now, one due in
      // 100 ms stays.
      if (r.next_send > now + kRelaySend) r.next_send = now + kRelaySend;
    } else if (std::holds_alternative<proto::RelayStatus>(frame)) {
      r.registered = false;
    }
    return c;
  }

  const auto path =
      std::find_if(s.direct.begin(), s.direct.end(), [&](const DirectPath& x) { return x.address == from; });
  const bool known = path != s.direct.end();

  if (d[0] == proto::kLanProof && d.size() == proto::kLanProofSize) {
    if (!known || !path->needs_proof) return c;
    c.wake = true;
    const auto proof = std::get<proto::LanProof>(proto::parse_lan_auth_frame(d));
    const auto pending = std::find_if(path->pending_challenges.begin(), path->pending_challenges.end(),
                                      [&](const auto& x) { return x.first == proof.nonce; });
    if (pending == path->pending_challenges.end()) return c;
    // The challenger's key goes first and the prover's second. The answering side below therefore
    // passes the same two keys swapped, and both ends build the same message.
    const auto message = proto::lan_proof_message(proof.nonce, p.tag, p.own_key, p.peer_key);
    if (!crypto::verify_signature(p.peer_key, message, proof.signature)) return c;
    const TimePoint sent = pending->second;
    // Erased only after the signature holds: a bad proof leaves the challenge open for the real
    // one, and a repeated good proof finds nothing pending.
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
    // Time earns 100 tokens a second up to 50, shared by all paths. With 0.5 left and 20 ms gone
    // the bucket holds 2.5, and this answer leaves 1.5. A clock that steps back earns nothing.
    s.tokens = std::min(s.tokens + elapsed * kLanProofRate, kLanProofBurst);
    s.last_refill = now;
    if (s.tokens < 1.0) return c;
    s.tokens -= 1.0;
    const auto message = proto::lan_proof_message(challenge.nonce, p.tag, p.peer_key, p.own_key);
    const auto reply =
        proto::encode_lan_auth_frame(proto::LanProof{challenge.nonce, p.options.identity->sign(message)});
    udp_io::send_to(p.fd, from, reply);
    return c;
  }

  if ((d[0] == proto::kPathProbe || d[0] == proto::kPathProbeReply) && d.size() == proto::kPathProbeSize) {
    const auto probe = proto::parse_path_probe(d);
    if (!probe || probe->tag != p.tag || !known) return c;
    c.wake = true;
    if (probe->kind == proto::kPathProbe) {
      // Being heard does not prove a path: one that needs proof stays unusable until its LAN proof
      // arrives.
      path->last_heard = now;
      udp_io::send_to(p.fd, from, proto::encode_path_probe(proto::kPathProbeReply, probe->id, p.tag));
    } else {
      const auto pending = std::find_if(path->pending_probes.begin(), path->pending_probes.end(),
                                        [&](const auto& x) { return x.first == probe->id; });
      // A reply whose id is not pending, such as a duplicate, changes neither the round trip nor
      // the time last heard.
      if (pending != path->pending_probes.end()) {
        const TimePoint sent = pending->second;
        path->pending_probes.erase(pending);
        path->rtt = smooth_rtt(path->rtt, now - sent, 8);
        path->last_heard = now;
      }
    }
    return c;
  }

  // QUIC version 1 packets have bit 0x40 set in their first byte, so they all start at 0x40 or
  // above.
  if (d[0] >= 0x40 && known) {
    // Data on a path still waiting for its proof is delivered, but does not count as hearing from
    // that path.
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
  // A buffer shorter than the datagram gets its first bytes and the rest is gone, since the view
  // has already been consumed.
  const std::size_t n = std::min((*r)->size(), buffer.size());
  std::copy_n((*r)->begin(), n, buffer.begin());
  return std::optional<std::size_t>{n};
}

// An empty optional means nothing to read now. The view points into this socket's own buffers, so
// use it before the next receive call.
Result<std::optional<std::span<const std::uint8_t>>> PathSocket::try_recv_view(std::span<std::uint8_t>) {
  using View = std::optional<std::span<const std::uint8_t>>;
  auto& p = PathAccess::of(*manager_);
  auto& r = *impl_;
  {
    std::lock_guard lock(p.inbound_mutex);
    if (!p.inbound.empty()) {
      // Moved into the socket's own storage so the view outlives both the queue entry and the
      // lock.
      r.relayed = std::move(p.inbound.front());
      p.inbound.pop_front();
      return View{r.relayed};
    }
  }
  for (;;) {
    if (r.next < r.ready.size()) return View{r.ready[r.next++]};
    // The spans must go before the batch is refilled, because they point into its memory.
    r.ready.clear();
    r.next = 0;
    if (std::exchange(r.drained, false)) return View{};
    // Whole datagrams, whatever the caller's buffer: they are sorted by their full size.
    std::string error;
    switch (r.batch.fill(p.fd, error)) {
      case udp_io::Received::Kind::datagram: break;
      case udp_io::Received::Kind::error: return fail(error);
      default: return View{};
    }
    r.drained = r.batch.drained();
    bool wake = false;
    {
      std::lock_guard lock(p.mutex);
      const TimePoint now = p.clock->now();
      for (unsigned i = 0; i < r.batch.count(); ++i) {
        const auto bytes = r.batch.bytes(i);
        const std::size_t segment = r.batch.segment(i);
        // One buffer can hold several datagrams from one sender, cut at the segment size: 2500
        // bytes with a segment of 1200 split at 0, 1200 and 2400, the last being 100 bytes.
        for (std::size_t off = 0; off < bytes.size(); off += segment) {
          const auto d = bytes.subspan(off, std::min(segment, bytes.size() - off));
          const Classified c = classify(p, r.batch.sender(i), d, now);
          wake = wake || c.wake;
          if (c.verdict == Verdict::deliver) r.ready.push_back(d.subspan(c.offset));
        }
      }
    }
    // Raised once per batch, after the state lock is released. If the batch held only control
    // frames, the loop goes round again to read more or report nothing.
    if (wake) p.notify();
  }
}

asio::awaitable<void> PathSocket::wait_readable() {
  using namespace asio::experimental::awaitable_operators;
  auto& p = PathAccess::of(*manager_);
  // Datagrams already read no longer make the socket readable, so waiting with some left over
  // could stall.
  if (impl_->next < impl_->ready.size()) co_return;
  {
    std::lock_guard lock(p.inbound_mutex);
    if (!p.inbound.empty()) co_return;
  }
  auto socket_ready = p.socket.async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  auto relay_ready = p.inbound_ready.async_receive(asio::as_tuple(asio::use_awaitable));
  // The first to finish cancels the other. Errors arrive as values and are dropped here, so a
  // return does not promise data: the caller must try to read and be ready to wait again.
  co_await (std::move(socket_ready) || std::move(relay_ready));
}

asio::awaitable<void> PathSocket::wait_writable() {
  auto& p = PathAccess::of(*manager_);
  co_await p.socket.async_wait(asio::ip::udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
}

Result<asio::ip::udp::endpoint> PathSocket::local_addr() const {
  auto& p = PathAccess::of(*manager_);
  boost::system::error_code ec;
  auto ep = p.socket.local_endpoint(ec);
  if (ec) return fail(ec.message());
  return ep;
}

}  // namespace tw::transport
