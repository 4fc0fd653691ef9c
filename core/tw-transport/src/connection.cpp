// One connection: set-up, the read and write paths, timers and closing.

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic_internal.hpp"

namespace tw::transport::detail {

namespace {

constexpr std::size_t kMaxPacketsPerBurst = 64;
constexpr std::size_t kMaxVecs = 16;
// What one send with segmentation offload may carry.
constexpr std::size_t kMaxBatchBytes = 65000;

std::uint64_t ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  random_fill(cid.data, cid.datalen);
  return cid;
}

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const QuicConfig& cfg, ConnState* c) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt = ns(cfg.initial_rtt);
  // BBR; the library's initial window is fixed (about 14 kB) in this version.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  // Sending starts at 1200 bytes and path MTU discovery probes up to this bound; the probe interval
  // and black-hole settings are the library's own.
  settings.max_tx_udp_payload_size = cfg.max_tx_udp_payload;
  // A connection attempt is bounded by the idle timeout and the callers' own waits, not by a
  // handshake deadline of the library's.
  settings.handshake_timeout = UINT64_MAX;
  settings.max_window = cfg.connection_receive_window;
  settings.max_stream_window = cfg.stream_receive_window;
  settings.rand_ctx.native_handle = c;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  params.initial_max_stream_data_uni = cfg.stream_receive_window;
  params.initial_max_data = cfg.connection_receive_window;
  params.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = cfg.max_concurrent_uni_streams;
  params.max_idle_timeout = ns(cfg.idle_timeout);
  params.max_udp_payload_size = cfg.max_udp_payload;
  params.max_datagram_frame_size = 65535;
}

// The library's allocations for one connection, counted so that what it keeps can be seen.
std::size_t& counter(void* user_data) { return static_cast<ConnState*>(user_data)->library_bytes; }

void* count_malloc(std::size_t size, void* user_data) {
  void* p = std::malloc(size);
  if (p) counter(user_data) += malloc_usable_size(p);
  return p;
}

void count_free(void* ptr, void* user_data) {
  if (!ptr) return;
  counter(user_data) -= malloc_usable_size(ptr);
  std::free(ptr);
}

void* count_calloc(std::size_t n, std::size_t size, void* user_data) {
  void* p = std::calloc(n, size);
  if (p) counter(user_data) += malloc_usable_size(p);
  return p;
}

void* count_realloc(void* ptr, std::size_t size, void* user_data) {
  const std::size_t before = ptr ? malloc_usable_size(ptr) : 0;
  void* p = std::realloc(ptr, size);
  if (p || size == 0) counter(user_data) -= before;
  if (p) counter(user_data) += malloc_usable_size(p);
  return p;
}

std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return name ? std::string(name) : "alert " + std::to_string(alert);
}

}  // namespace

ConnState::ConnState(std::shared_ptr<EndpointState> ep, bool is_server)
    : endpoint(std::move(ep)),
      ex(endpoint->ex),
      server(is_server),
      timer(ex),
      drain_timer(ex),
      notifier(ex),
      buf(131072) {
  mem.user_data = this;
  mem.malloc = count_malloc;
  mem.free = count_free;
  mem.calloc = count_calloc;
  mem.realloc = count_realloc;
  conn_ref.user_data = this;
  conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; };
}

ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

static Result<void> init_tls(ConnState& c) {
  int rv = gnutls_init(&c.tls, c.server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  if (rv < 0) return fail(std::string("tls error: ") + gnutls_strerror(rv));
  if (auto r = c.endpoint->tls->configure_session(c.tls); !r) return r;
  rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return fail("tls error: the QUIC crypto settings could not be applied");
  gnutls_session_set_ptr(c.tls, &c.conn_ref);
  gnutls_session_set_verify_function(c.tls, verify_peer_cb);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  ngtcp2_conn_set_keep_alive_timeout(c.conn, ns(c.endpoint->config.keep_alive));
  return {};
}

Result<void> ConnState::init_client() {
  const ngtcp2_cid dcid = random_cid(), scid = random_cid();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, endpoint->config, this);
  const ngtcp2_callbacks cb = make_callbacks(false);
  const ngtcp2_path path = endpoint->path();
  creating = true;
  const int rv =
      ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, &mem, this);
  creating = false;
  if (rv != 0) return fail(ngtcp2_strerror(rv));
  compat::never_offer_grease(conn);
  cids.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  return init_tls(*this);
}

Result<void> ConnState::init_server(const ngtcp2_pkt_hd& hd) {
  const ngtcp2_cid scid = random_cid();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, endpoint->config, this);
  params.original_dcid = hd.dcid;
  const ngtcp2_callbacks cb = make_callbacks(true);
  const ngtcp2_path path = endpoint->path();
  creating = true;
  const int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, &mem, this);
  creating = false;
  if (rv != 0) return fail(ngtcp2_strerror(rv));
  compat::never_offer_grease(conn);
  cids.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  // The client keeps addressing its first packets to the id it chose.
  cids.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  return init_tls(*this);
}

std::string ConnState::failure_text(int liberr) const {
  if (peer_refused) return "the peer's certificate was refused";
  if (liberr == NGTCP2_ERR_CRYPTO) return "tls handshake failed: " + alert_text(ngtcp2_conn_get_tls_alert(conn));
  return ngtcp2_strerror(liberr);
}

void ConnState::read_packet(std::span<const std::uint8_t> packet) {
  if (phase == Phase::closing) {
    // Whatever still arrives means the peer may not have our close: answer with it again, at most
    // once a round trip (a flight of packets still on its way needs one answer, not one each).
    const ngtcp2_tstamp now = now_ts();
    if (!close_packet.empty() && now >= next_close_answer) {
      endpoint->socket->try_send(close_packet);
      ++sent_packets;
      next_close_answer = now + std::max<ngtcp2_tstamp>(compat::conn_stat(conn).smoothed_rtt, NGTCP2_MILLISECONDS);
    }
    return;
  }
  if (!open()) return;
  const ngtcp2_path path = endpoint->path();
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, packet.data(), packet.size(), now_ts());
  run_after_read();
  count_losses();
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    const auto e = compat::peer_close_error(conn);
    CloseInfo info;
    info.origin = CloseInfo::Origin::peer;
    info.application = compat::is_application(e);
    info.code = e.error_code;
    if (e.reason) info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    if (!info.application && info.code >= 0x100 && info.code <= 0x1ff && info.reason.empty())
      info.reason = "tls handshake failed: " + alert_text(static_cast<std::uint8_t>(info.code - 0x100));
    enter_draining(std::move(info));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    CloseInfo info{CloseInfo::Origin::transport_error, false, 0, "connection dropped"};
    close_info = info;
    finish();
    return;
  }
  CloseInfo info{CloseInfo::Origin::transport_error, false, 0, failure_text(rv)};
  const auto error = rv == NGTCP2_ERR_CRYPTO ? compat::transport_close_tls_alert(ngtcp2_conn_get_tls_alert(conn))
                                             : compat::transport_close_liberr(rv);
  info.code = error.error_code;
  close_with(error, std::move(info));
}

void ConnState::schedule_write() {
  if (write_scheduled || !open()) return;
  write_scheduled = true;
  asio::post(ex, [self = shared_from_this()] {
    self->write_scheduled = false;
    self->write_packets();
  });
}

void ConnState::enqueue(StreamState& s) {
  if (s.queued || !s.sendable()) return;
  s.queued = true;
  send_queue.push_back(s.shared_from_this());
}

void ConnState::queue_send(StreamState& s) {
  enqueue(s);
  if (s.queued) schedule_write();
}

void ConnState::consume_sent(StreamState& s, std::size_t n, bool fin) {
  s.unsent += n;
  while (s.unsent_index < s.chunks.size() && s.unsent >= s.unsent_chunk_start + s.chunks[s.unsent_index].size()) {
    s.unsent_chunk_start += s.chunks[s.unsent_index].size();
    ++s.unsent_index;
  }
  if (fin && s.unsent == s.written) s.fin_sent = true;
  if ((n > 0 || fin) && !s.in_flight) {
    s.in_flight = true;
    in_flight.push_back(s.shared_from_this());
  }
  // Wake a writer held back by the stream's credit once a block fits again, not for every packet.
  if (s.wants_room && stream_room(s) >= BufferPool::kBlock) s.notifier.notify();
}

std::uint64_t ConnState::stream_room(const StreamState& s) const {
  // The peer's credit for the stream beyond what was handed to the library, and one block more so
  // that the next bytes are ready when the credit grows.
  const std::uint64_t credit = ngtcp2_conn_get_max_stream_data_left(conn, s.id) + BufferPool::kBlock;
  const std::uint64_t ahead = s.written - s.unsent;
  return credit > ahead ? credit - ahead : 0;
}

void ConnState::on_acked(StreamState& s, std::uint64_t len) {
  s.acked += len;
  buffered -= std::min(buffered, len);
  // Free whole chunks below the acknowledged prefix; they were all sent, so each lies before the
  // chunk holding the first unsent byte.
  while (!s.chunks.empty() && s.unsent_index > 0 && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    pool.put(std::move(s.chunks.front()));
    s.chunks.pop_front();
    --s.unsent_index;
  }
  if (s.acked == s.written) s.notifier.notify();
  notifier.notify();
}

void ConnState::count_losses(StreamState& s) {
  const std::size_t n = ngtcp2_conn_get_stream_loss_count(conn, s.id);
  if (n > s.losses) {
    lost_packets += n - s.losses;
    s.losses = n;
  }
}

void ConnState::count_losses() {
  if (!conn) return;
  // Drop streams that are done (acknowledged, or closed by the library) as we go.
  std::erase_if(in_flight, [&](const std::shared_ptr<StreamState>& s) {
    if (!s->closed) count_losses(*s);
    const bool done = s->closed || (s->acked == s->written && s->fin_sent) || s->reset_locally;
    if (done) s->in_flight = false;
    return done;
  });
}

void ConnState::release_stream(StreamState& s) {
  // The library no longer refers to this stream's bytes.
  buffered -= std::min(buffered, s.written - s.acked);
  for (auto& ch : s.chunks) pool.put(std::move(ch));
  s.chunks.clear();
  s.unsent_index = 0;
  s.chunks_base = s.unsent_chunk_start = s.unsent;
}

void ConnState::consumed_rx(StreamState& s, std::size_t n) {
  unread_bytes -= std::min<std::uint64_t>(unread_bytes, n);
  if (n == 0 || !open()) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_write();
}

void ConnState::received_rx(StreamState& s, std::size_t n) {
  unread_bytes += n;
  if (s.queued_incoming) incoming_bytes += n;
}

void ConnState::discard_rx(StreamState& s) {
  if (s.rx_bytes > 0 && open()) ngtcp2_conn_extend_max_offset(conn, s.rx_bytes);
  unread_bytes -= std::min<std::uint64_t>(unread_bytes, s.rx_bytes);
  s.clear_rx(pool);
}

void ConnState::library_done(StreamState& s) {
  // The library closes every other stream itself.
  if (s.remote && !s.bidi()) to_close.push_back(s.shared_from_this());
}

void ConnState::drop_incoming(StreamState& s) {
  if (!s.queued_incoming) return;
  auto& queue = s.bidi() ? incoming_bidi : incoming_uni;
  std::erase_if(queue, [&](const auto& p) { return p.get() == &s; });
  s.queued_incoming = false;
  s.dropped = true;
  s.stopped_locally = true;
  incoming_bytes -= std::min<std::uint64_t>(incoming_bytes, s.rx_bytes);
  discard_rx(s);
  to_refuse.push_back(s.shared_from_this());
  return_slot(s);
}

void ConnState::return_slot(StreamState& s) {
  if (!s.remote || s.limit_returned || !s.closed || s.queued_incoming) return;
  s.limit_returned = true;
  if (!open()) return;
  if (s.bidi()) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  else ngtcp2_conn_extend_max_streams_uni(conn, 1);
  schedule_write();
}

void ConnState::run_after_read() {
  if (to_refuse.empty() && to_close.empty()) return;
  auto refuse = std::move(to_refuse);
  auto close = std::move(to_close);
  to_refuse.clear();
  to_close.clear();
  if (!open()) return;
  // A dropped stream: ask the peer to stop, and end our sending side of a bidirectional one, so
  // the library can close it.
  for (auto& s : refuse) {
    if (s->closed) continue;
    compat::shutdown_read(conn, s->id, 0);
    if (s->bidi()) compat::shutdown_write(conn, s->id, 0);
  }
  for (auto& s : close) compat::close_remote_uni(conn, s->id);
  schedule_write();
}

std::shared_ptr<StreamState> ConnState::add_stream(std::int64_t id) {
  auto s = std::make_shared<StreamState>(ex, id);
  streams[id] = s;
  return s;
}

std::shared_ptr<StreamState> ConnState::find_stream(std::int64_t id) const {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

std::size_t ConnState::max_datagram_payload() const {
  if (!conn) return 0;
  const auto* remote = ngtcp2_conn_get_remote_transport_params(conn);
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  // Short header (1 + id + 4-byte packet number), AEAD tag, frame type and length.
  const std::size_t overhead = 1 + kCidLength + 4 + 16 + 1 + 2;
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const std::size_t by_path = path_max > overhead ? path_max - overhead : 0;
  return std::min<std::size_t>(by_path, remote->max_datagram_frame_size - 3);
}

io::IoError ConnState::connection_error() const {
  return {io::IoError::Kind::connection, close_info ? close_info->text() : "connection closed"};
}

bool ConnState::send_blocked_packets() {
  auto& socket = *endpoint->socket;
  while (!blocked_packets.empty()) {
    if (!socket.try_send(blocked_packets.front())) return false;
    blocked_packets.pop_front();
  }
  return true;
}

void ConnState::wait_writable() {
  waiting_writable = true;
  auto self = shared_from_this();
  asio::co_spawn(
      ex,
      [self]() -> asio::awaitable<void> {
        co_await self->endpoint->socket->wait_writable();
        self->waiting_writable = false;
        self->write_packets();
      },
      asio::detached);
}

void ConnState::write_packets() {
  if (!open() || waiting_writable) return;
  if (!send_blocked_packets()) {
    wait_writable();
    return;
  }
  auto& socket = *endpoint->socket;
  const ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Packets fill the current path maximum, but each write gets room for the largest packet we may
  // send: path MTU discovery probes are larger than the current maximum.
  const std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const std::size_t room = std::max(max_udp, ngtcp2_conn_get_max_tx_udp_payload_size(conn));
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  const std::size_t max_packets = std::clamp<std::size_t>(quantum / max_udp, 1, kMaxPacketsPerBurst);
  // Packets of one size go to the socket together (one system call with segmentation offload);
  // a shorter packet ends a batch.
  const std::size_t max_batch = std::clamp<std::size_t>(kMaxBatchBytes / max_udp, 1, kMaxPacketsPerBurst);
  if (buf.size() < (max_batch + 1) * room) buf.resize((max_batch + 1) * room);
  std::size_t batch_len = 0, batch_count = 0, segment = 0;
  std::size_t packets = 0;
  bool blocked = false;
  bool dgram_tried = false;  // a datagram that did not fit this packet waits for the next one

  // Sends the batch; false when the socket would block (what is left waits for writability).
  auto flush = [&]() {
    if (batch_count == 0) return true;
    const std::size_t sent = socket.try_send_batch(std::span(buf.data(), batch_len), segment);
    for (std::size_t off = sent * segment; off < batch_len; off += segment)
      blocked_packets.emplace_back(buf.data() + off, buf.data() + std::min(batch_len, off + segment));
    batch_len = batch_count = 0;
    return blocked_packets.empty();
  };

  for (;;) {
    std::uint8_t* out = buf.data() + batch_len;
    ngtcp2_ssize nwrite;
    ngtcp2_ssize datalen = -1;
    std::shared_ptr<StreamState> s;
    bool fin = false;

    if (!dgram_out.empty() && !dgram_tried) {
      const auto& d = dgram_out.front();
      ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, out, room, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                           0, &v, 1, ts);
      if (accepted) {
        dgram_out_bytes -= d.size();
        dgram_out.pop_front();
      } else {
        dgram_tried = true;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {  // can never fit: drop it
        if (!accepted && !dgram_out.empty()) {
          dgram_out_bytes -= dgram_out.front().size();
          dgram_out.pop_front();
        }
        dgram_tried = false;
        continue;
      }
    } else {
      while (!send_queue.empty() && !s) {
        s = send_queue.front();
        send_queue.pop_front();
        s->queued = false;
        if (!s->sendable()) s.reset();
      }
      ngtcp2_vec vecs[kMaxVecs];
      std::size_t nvec = 0;
      std::int64_t id = -1;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s) {
        id = s->id;
        // Enough chunks to fill this packet: the library walks every vector it is given, and one
        // packet takes at most `room` bytes of the stream's many buffered kilobytes.
        std::uint64_t off = s->unsent - s->unsent_chunk_start;
        std::size_t offered = 0;
        for (std::size_t i = s->unsent_index; i < s->chunks.size() && nvec < kMaxVecs && offered < room; ++i) {
          auto& ch = s->chunks[i];
          vecs[nvec++] = {ch.data() + off, ch.size() - off};
          offered += ch.size() - off;
          off = 0;
        }
        const bool all = s->unsent_index + nvec == s->chunks.size();
        if (s->fin_requested && all) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          fin = true;
        }
      }
      nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, room, &datalen, flags, id, vecs, nvec, ts);
      if (s && datalen >= 0) consume_sent(*s, static_cast<std::size_t>(datalen), fin);
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          if (s) enqueue(*s);
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
          if (!s->reset_locally) s->stopped_by_peer = true;
          s->notifier.notify();
          continue;
        }
      }
      if (s) enqueue(*s);
    }

    if (nwrite < 0) {
      const int rv = static_cast<int>(nwrite);
      CloseInfo info{CloseInfo::Origin::transport_error, false, 0, ngtcp2_strerror(rv)};
      flush();
      close_with(compat::transport_close_liberr(rv), std::move(info));
      return;
    }
    if (nwrite == 0) break;  // congestion window or pacing
    const auto n = static_cast<std::size_t>(nwrite);
    ++sent_packets;
    dgram_tried = false;
    if (batch_count > 0 && n > segment) {
      // Larger than the batch's packets: send the batch, then start a new one with this packet
      // (sending leaves the buffer as it is).
      if (!flush()) {
        blocked_packets.emplace_back(out, out + n);
        blocked = true;
        break;
      }
      std::memmove(buf.data(), out, n);
    }
    if (batch_count == 0) segment = n;
    batch_len += n;
    ++batch_count;
    ++packets;
    if (n < segment || batch_count == max_batch || packets >= max_packets) {
      if (!flush()) {
        blocked = true;
        break;
      }
    }
    if (packets >= max_packets) {
      schedule_write();  // more may be allowed after this burst; let reads interleave
      break;
    }
  }
  if (!blocked && !flush()) blocked = true;
  if (blocked) wait_writable();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void ConnState::arm_timer() {
  if (!open()) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX) return;
  // Arming the timer costs a system call, and so does its firing (the reactor re-arms for the next
  // timer). A deadline already due, most often the pacing gap after a pass that only sent
  // acknowledgements, is handled from the executor's queue instead, leaving the timer on the later
  // deadline it holds. Again while that handling sends: a pass that sends sets a new pacing gap,
  // which after an acknowledgement alone is already over. A deadline still due after a handling
  // that sent nothing goes to the timer, so one the library does not move cannot keep the executor
  // spinning.
  const bool due = expiry <= now_ts();
  if (due && (!handling_due || sent_packets != due_sent_before)) {
    if (due_posted) return;
    due_posted = true;
    asio::post(ex, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->due_posted = false;
      self->handling_due = true;
      self->due_sent_before = self->sent_packets;
      self->on_expiry();
      self->handling_due = false;
    });
    return;
  }
  if (due) ++due_on_timer;
  // The expiry moves with nearly every packet. Keep an earlier timer: when it fires early, the next
  // arming picks the right time.
  if (timer_armed && armed_expiry <= expiry) return;
  armed_expiry = expiry;
  timer_armed = true;
  timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  std::weak_ptr<ConnState> weak = shared_from_this();
  timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or cancelled: the newer wait takes over
    if (auto self = weak.lock()) {
      self->timer_armed = false;
      self->on_expiry();
    }
  });
}

void ConnState::on_expiry() {
  if (!open()) return;
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  count_losses();
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    close_info = CloseInfo{CloseInfo::Origin::idle_timeout, false, 0, "idle timeout"};
    wake_all();
    finish();
    return;
  }
  if (rv != 0) {
    CloseInfo info{CloseInfo::Origin::transport_error, false, 0, failure_text(rv)};
    close_with(compat::transport_close_liberr(rv), std::move(info));
    return;
  }
  write_packets();
}

void ConnState::close_with(const compat::CloseError& error, CloseInfo info) {
  if (!open()) return;
  const bool was_handshake = phase == Phase::handshake;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &error, now_ts());
  if (n > 0) {
    close_packet.assign(buf.data(), buf.data() + n);
    ++sent_packets;
    endpoint->socket->try_send(close_packet);
  }
  phase = Phase::closing;
  linger(std::move(info), was_handshake);
}

void ConnState::enter_draining(CloseInfo info) {
  if (!open()) return;
  const bool was_handshake = phase == Phase::handshake;
  phase = Phase::draining;
  linger(std::move(info), was_handshake);
}

// Closing or draining: keep answering with the close (or stay silent) for three probe timeouts,
// then forget the connection. A closing side waits longer: a peer with nothing to send speaks
// next when its keep-alive is due, and only an answer to that tells it about a lost close.
void ConnState::linger(CloseInfo info, bool was_handshake) {
  close_info = std::move(info);
  if (server && was_handshake && !endpoint->closed) endpoint->reject(close_info->text());
  wake_all();
  timer.cancel();
  auto period = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
  if (phase == Phase::closing && !was_handshake) period += 2 * endpoint->config.keep_alive;
  drain_timer.expires_after(period);
  drain_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->finish(); });
}

void ConnState::finish() {
  if (phase == Phase::closed) return;
  const bool was_handshake = phase == Phase::handshake;
  phase = Phase::closed;
  if (server && was_handshake && close_info && !endpoint->closed) endpoint->reject(close_info->text());
  timer.cancel();
  drain_timer.cancel();
  for (const auto& cid : cids) endpoint->unroute(cid);
  cids.clear();
  wake_all();
}

void ConnState::wake_all() {
  notifier.notify();
  for (auto& [id, s] : streams) s->notifier.notify();
  for (auto& s : incoming_bidi) s->notifier.notify();
  for (auto& s : incoming_uni) s->notifier.notify();
}

}  // namespace tw::transport::detail
