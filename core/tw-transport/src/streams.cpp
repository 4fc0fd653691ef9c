// The public stream and connection handles.

#include <algorithm>
#include <cstring>
#include <utility>

#include "quic_internal.hpp"

namespace tw::transport {

namespace asio = boost::asio;
using detail::ConnState;
using detail::StreamState;
using io::IoError;
using io::IoResult;

namespace {

IoError cancelled() { return {IoError::Kind::other, "cancelled"}; }

}  // namespace

// A peer close with code 2 and reason "busy" reads "closed by peer (code 2): busy". Timeouts and
// transport errors return early because an application code would mean nothing there.
std::string CloseInfo::text() const {
  std::string who;
  switch (origin) {
    case Origin::local: who = "closed"; break;
    case Origin::peer: who = "closed by peer"; break;
    case Origin::idle_timeout: return "connection timed out";
    case Origin::transport_error: return reason.empty() ? "connection failed" : reason;
  }
  std::string t = who + " (code " + std::to_string(code) + ")";
  if (!reason.empty()) t += ": " + reason;
  return t;
}

// ---- SendStream

SendStream::SendStream(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)), id_(stream_->id) {}

// Dropping an unfinished handle ends the stream normally rather than resetting it, so the peer
// sees a regular end after the bytes already queued. Call reset first if the data must not look
// complete.
SendStream::~SendStream() {
  auto& s = *stream_;
  if (!s.fin_requested && !s.reset_locally && !s.closed && conn_->open()) {
    s.fin_requested = true;
    conn_->queue_send(s);
  }
}

// Copies the data into the stream's queue, waiting whenever there is no room. Success means
// everything was buffered, not that the peer has it; after an error, a leading part of the data
// may already be queued.
asio::awaitable<IoResult<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto& c = *conn_;
  auto& s = *stream_;
  const std::uint64_t window = c.endpoint->config.send_window;
  while (!data.empty()) {
    // The state checks are repeated on each pass because the stream or connection can change while
    // the coroutine is suspended.
    if (!c.open()) co_return std::unexpected(c.connection_error());
    if (s.reset_locally) co_return std::unexpected(IoError{IoError::Kind::other, "stream was reset"});
    if (s.stopped_by_peer || (s.closed && s.close_code))
      co_return std::unexpected(IoError{IoError::Kind::reset, "stream stopped by peer"});
    if (s.fin_requested) co_return std::unexpected(IoError{IoError::Kind::other, "stream already finished"});
    // A stream buffers no more than its peer lets it send: one that cannot send (a reader that
    // stopped reading) holds back only itself. The connection's cap bounds the rest.
    const std::uint64_t stream_room = c.stream_room(s);
    if (stream_room == 0 || c.buffered >= window) {
      // Marks a writer held up by its own stream's limit, as opposed to the connection's cap. The
      // two cases wait on different notifiers, and the flag is cleared as soon as the wait
      // returns.
      s.wants_room = stream_room == 0;
      auto& notifier = stream_room == 0 ? s.notifier : c.notifier;
      const bool cancelled_now = co_await notifier.wait();
      s.wants_room = false;
      if (cancelled_now) co_return std::unexpected(cancelled());
      continue;
    }
    // Pooled chunks of at most one block each.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({data.size(), window - c.buffered, stream_room, detail::BufferPool::kBlock}));
    // n is at least 1 here, and window - c.buffered cannot wrap, because the test above excluded a
    // full window. With 10000 bytes left, 3000 free in the window and 5000 on the stream, n is at
    // most 3000.
    s.chunks.push_back(c.pool.get());
    s.chunks.back().assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    // Running total of queued bytes, which acknowledged_or_stopped compares with acked to tell
    // whether everything arrived.
    s.written += n;
    c.buffered += n;
    data = data.subspan(n);
    c.queue_send(s);
  }
  co_return IoResult<void>{};
}

// Queues the end of the stream and returns without waiting for delivery; acknowledged_or_stopped
// does that. A second call succeeds and changes nothing.
asio::awaitable<IoResult<void>> SendStream::finish() {
  auto& s = *stream_;
  if (!conn_->open()) co_return std::unexpected(conn_->connection_error());
  if (s.reset_locally) co_return std::unexpected(IoError{IoError::Kind::other, "stream was reset"});
  if (s.stopped_by_peer) co_return std::unexpected(IoError{IoError::Kind::reset, "stream stopped by peer"});
  if (!s.fin_requested) {
    s.fin_requested = true;
    conn_->queue_send(s);
  }
  co_return IoResult<void>{};
}

// Does nothing once the stream is closed or the connection is gone. The flag is set before the
// notification so that a woken waiter finds it and returns an error.
void SendStream::reset(std::uint64_t code) {
  auto& s = *stream_;
  if (s.reset_locally || s.closed || !conn_->open()) return;
  s.reset_locally = true;
  compat::shutdown_write(conn_->conn, s.id, code);
  conn_->schedule_write();
  s.notifier.notify();
}

// An empty optional means the data was acknowledged in full; a value is the code the stream was
// closed with. A local reset, a lost connection or a cancelled wait comes back as an error.
asio::awaitable<IoResult<std::optional<std::uint64_t>>> SendStream::acknowledged_or_stopped() {
  auto& s = *stream_;
  auto& c = *conn_;
  for (;;) {
    if (s.reset_locally) co_return std::unexpected(IoError{IoError::Kind::other, "stream was reset"});
    if (s.closed) co_return s.close_code;
    // A bidirectional stream closes only when both directions are done; its sending side is
    // complete once the end was sent and every byte acknowledged.
    if (s.bidi() && s.fin_sent && s.acked == s.written) co_return std::optional<std::uint64_t>{};
    if (s.stopped_by_peer && !s.bidi()) {
      // The library answers a stop with a reset; the code arrives with the stream's close.
    }
    if (!c.open()) co_return std::unexpected(c.connection_error());
    const bool cancelled_now = co_await s.notifier.wait();
    if (cancelled_now) co_return std::unexpected(cancelled());
  }
}

// ---- RecvStream

RecvStream::RecvStream(std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)), id_(stream_->id) {}

// Tells the peer to stop sending if the reader leaves early. After a read end, a peer reset or an
// earlier stop there is nothing left to refuse.
RecvStream::~RecvStream() {
  auto& s = *stream_;
  if (!s.eof_read && !s.reset_code && !s.stopped_locally) stop(0);
}

// Returns as soon as some bytes are there, not when the buffer is full. Zero means the end of the
// stream, unless the buffer passed in was empty.
asio::awaitable<IoResult<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
  auto& s = *stream_;
  auto& c = *conn_;
  if (buffer.empty()) co_return 0;
  for (;;) {
    if (s.stopped_locally) co_return std::unexpected(IoError{IoError::Kind::other, "stream was stopped"});
    // Buffered bytes come before the reset, end and connection checks, so data that arrived before
    // a failure is still delivered.
    if (s.rx_bytes > 0) {
      std::size_t copied = 0;
      while (copied < buffer.size() && s.rx_bytes > 0) {
        auto& front = s.rx.front();
        // Limited by the space left and by the unread part of the front block. With a 1000-byte
        // buffer and a 1200-byte block read up to 900, this pass copies 300 and the next block can
        // supply the other 700.
        const std::size_t n = std::min(buffer.size() - copied, front.size() - s.rx_offset);
        std::memcpy(buffer.data() + copied, front.data() + s.rx_offset, n);
        copied += n;
        s.rx_offset += n;
        s.rx_bytes -= n;
        if (s.rx_offset == front.size()) {
          // Keep the last block for the next bytes: a reader that keeps up would otherwise
          // free and allocate a block per packet.
          if (s.rx.size() == 1) {
            front.clear();
          } else {
            c.pool.put(std::move(front));
            s.rx.pop_front();
          }
          s.rx_offset = 0;
        }
      }
      // Reported once for the whole copy, however many blocks it spanned.
      c.consumed_rx(s, copied);
      co_return copied;
    }
    if (s.reset_code)
      co_return std::unexpected(
          IoError{IoError::Kind::reset, "stream reset by peer (code " + std::to_string(*s.reset_code) + ")"});
    if (s.fin_received) {
      // Remembers that the reader saw the end, so the destructor does not stop a stream that is
      // already complete.
      s.eof_read = true;
      co_return 0;
    }
    if (!c.open()) co_return std::unexpected(c.connection_error());
    // While this waits, arriving bytes may go straight into `buffer` (StreamState::append_rx). The
    // guard withdraws the buffer however the wait ends, the coroutine's frame destroyed included.
    struct Lend {
      StreamState& s;
      // Resets the count along with lending the buffer, so bytes from an earlier wait are not
      // counted again.
      Lend(StreamState& st, std::span<std::uint8_t> b) : s(st) {
        s.reader = b;
        s.reader_filled = 0;
      }
      ~Lend() { s.reader = {}; }
    };
    bool cancelled_now = false;
    {
      // The inner scope ends the loan before the result is examined, so nothing more can land in
      // the buffer once its count has been taken.
      Lend lend(s, buffer);
      cancelled_now = co_await s.notifier.wait();
    }
    // These bytes bypassed the receive queue, so they are reported as consumed here instead of in
    // the copy loop. When none arrived, the loop goes round to find out why it was woken.
    if (const std::size_t filled = std::exchange(s.reader_filled, 0); filled > 0) {
      c.consumed_rx(s, filled);
      co_return filled;  // what is in the caller's buffer is delivered, even to a cancelled read
    }
    if (cancelled_now) co_return std::unexpected(cancelled());
  }
}

// An empty buffer succeeds without touching the stream. Bytes read before a failure have already
// left the stream, so the call cannot simply be repeated with the same buffer.
asio::awaitable<IoResult<void>> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = co_await read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    // The buffer is not empty here, so zero can only mean that the stream ended too soon.
    if (*n == 0) co_return std::unexpected(IoError{IoError::Kind::unexpected_eof, "early eof"});
    buffer = buffer.subspan(*n);
  }
  co_return IoResult<void>{};
}

// Collects the stream up to and including limit bytes. With a limit of 20000, reads of 16384 and
// then 5000 bytes would make 21384, so the stream is stopped and the collected data dropped.
asio::awaitable<IoResult<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[16384];
  for (;;) {
    auto n = co_await read_some(chunk);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) {
      stop(0);
      co_return std::unexpected(
          IoError{IoError::Kind::other, "stream longer than " + std::to_string(limit) + " bytes"});
    }
    out.insert(out.end(), chunk, chunk + *n);
  }
}

// Discards what is buffered and asks the peer to stop; repeated calls do nothing. The final
// notification wakes a pending read, which then finds stopped_locally and fails.
void RecvStream::stop(std::uint64_t code) {
  auto& s = *stream_;
  if (s.stopped_locally) return;
  s.stopped_locally = true;
  conn_->discard_rx(s);
  // The library is told only while both stream and connection are live; the local discard above
  // happens either way.
  if (!s.closed && conn_->open()) {
    compat::shutdown_read(conn_->conn, s.id, code);
    conn_->schedule_write();
  }
  s.notifier.notify();
}

// ---- Connection

Connection::Connection(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}
// Stream handles hold the shared state but not this object, so they do not keep the connection
// open. Keep a Connection handle for as long as its streams are in use.
Connection::~Connection() {
  // The last handle gone: nobody can use the connection any more.
  if (state_->open()) close(0, "");
}

namespace {

Error closed_error(const ConnState& c) { return Error(c.connection_error().text); }

// Waits while the peer's stream limit is used up and tries again on each wake-up. The state is
// taken by reference, so the Connection has to outlive the wait.
asio::awaitable<Result<std::shared_ptr<StreamState>>> open_stream(const std::shared_ptr<ConnState>& cp, bool bidi) {
  auto& c = *cp;
  for (;;) {
    if (!c.open()) co_return fail(closed_error(c));
    std::int64_t id = -1;
    const int rv =
        bidi ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr) : ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
    if (rv == 0) co_return c.add_stream(id);
    // Being out of stream ids is the one error that can pass with time; others are returned at
    // once.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(ngtcp2_strerror(rv));
    const bool cancelled_now = co_await c.notifier.wait();
    if (cancelled_now) co_return fail("cancelled");
  }
}

// Looks at the queue before the connection state, so streams that arrived before a close can still
// be accepted.
asio::awaitable<Result<std::shared_ptr<StreamState>>> accept_stream(const std::shared_ptr<ConnState>& cp, bool bidi) {
  auto& c = *cp;
  auto& queue = bidi ? c.incoming_bidi : c.incoming_uni;
  for (;;) {
    if (!queue.empty()) {
      auto s = queue.front();
      queue.pop_front();
      s->queued_incoming = false;
      // Takes the stream's unread bytes out of the total for streams not yet accepted. The minimum
      // prevents unsigned wrap-around: 100 less 150 gives 0, not a huge number.
      c.incoming_bytes -= std::min<std::uint64_t>(c.incoming_bytes, s->rx_bytes);
      c.return_slot(*s);  // the library may be done with it already
      co_return s;
    }
    if (!c.open()) co_return fail(closed_error(c));
    const bool cancelled_now = co_await c.notifier.wait();
    if (cancelled_now) co_return fail("cancelled");
  }
}

}  // namespace

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto s = co_await open_stream(state_, true);
  if (!s) co_return fail(s.error());
  // Both halves share one stream state, yet each ends its own direction when destroyed.
  co_return BiStream{std::make_unique<SendStream>(state_, *s), std::make_unique<RecvStream>(state_, *s)};
}

asio::awaitable<Result<std::unique_ptr<SendStream>>> Connection::open_uni() {
  auto s = co_await open_stream(state_, false);
  if (!s) co_return fail(s.error());
  co_return std::make_unique<SendStream>(state_, *s);
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto s = co_await accept_stream(state_, true);
  if (!s) co_return fail(s.error());
  co_return BiStream{std::make_unique<SendStream>(state_, *s), std::make_unique<RecvStream>(state_, *s)};
}

asio::awaitable<Result<std::unique_ptr<RecvStream>>> Connection::accept_uni() {
  auto s = co_await accept_stream(state_, false);
  if (!s) co_return fail(s.error());
  co_return std::make_unique<RecvStream>(state_, *s);
}

// Queues a datagram without waiting, dropping the oldest ones when the buffer is full. With a cap
// of 3000 and two of 1200 queued, a new one of 1000 pushes out the first and leaves 2200. Success
// means queued, not delivered.
Result<void> Connection::send_datagram(std::span<const std::uint8_t> data) {
  auto& c = *state_;
  if (!c.open()) return fail(closed_error(c));
  const std::size_t max = c.max_datagram_payload();
  if (max == 0) return fail("the peer takes no datagrams");
  if (data.size() > max) return fail("datagram too large");
  const std::size_t cap = c.endpoint->config.datagram_send_buffer;
  // The empty check lets a single datagram larger than the cap through once the queue has been
  // cleared.
  while (!c.dgram_out.empty() && c.dgram_out_bytes + data.size() > cap) {
    c.dgram_out_bytes -= c.dgram_out.front().size();
    c.dgram_out.pop_front();
  }
  c.dgram_out.emplace_back(data.begin(), data.end());
  c.dgram_out_bytes += data.size();
  c.schedule_write();
  return {};
}

// Hands out queued datagrams in order, even after the connection has closed; the close is reported
// once the queue is empty.
asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
  auto& c = *state_;
  for (;;) {
    if (!c.dgram_in.empty()) {
      auto d = std::move(c.dgram_in.front());
      c.dgram_in.pop_front();
      c.dgram_in_bytes -= d.size();
      co_return d;
    }
    if (!c.open()) co_return fail(closed_error(c));
    const bool cancelled_now = co_await c.notifier.wait();
    if (cancelled_now) co_return fail("cancelled");
  }
}

std::size_t Connection::max_datagram_size() const { return state_->max_datagram_payload(); }

// Gives the state both the close to send and the local record of it, which close_info later
// returns with a local origin.
void Connection::close(std::uint64_t code, std::string_view reason) {
  CloseInfo info{CloseInfo::Origin::local, true, code, std::string(reason)};
  state_->close_with(compat::application_close(code, reason), std::move(info));
}

std::optional<CloseInfo> Connection::close_info() const {
  if (state_->open()) return std::nullopt;
  return state_->close_info;
}

// Returns early if the wait is cancelled, so a result does not prove the connection has ended: a
// placeholder with reason "cancelled" is used when no close was recorded.
asio::awaitable<CloseInfo> Connection::closed() {
  auto& c = *state_;
  while (c.open()) {
    const bool cancelled_now = co_await c.notifier.wait();
    if (cancelled_now) break;
  }
  co_return c.close_info.value_or(CloseInfo{CloseInfo::Origin::local, false, 0, "cancelled"});
}

ConnectionStats Connection::stats() const {
  ConnectionStats out;
  out.sent_packets = state_->sent_packets;
  out.lost_packets = state_->lost_packets;
  out.library_bytes = state_->library_bytes;
  out.unread_bytes = state_->unread_bytes;
  // Without a library connection the counters kept in the state are still returned, and the timing
  // and congestion fields keep their defaults.
  if (!state_->conn) return out;
  const auto stat = compat::conn_stat(state_->conn);
  const auto* st = &stat;
  out.smoothed_rtt = std::chrono::nanoseconds(st->smoothed_rtt);
  out.latest_rtt = std::chrono::nanoseconds(st->latest_rtt);
  // The library uses the largest value to mean no sample yet; it is shown as 0 instead of an
  // absurd duration.
  out.min_rtt = std::chrono::nanoseconds(st->min_rtt == UINT64_MAX ? 0 : st->min_rtt);
  out.delivery_rate = st->delivery_rate_sec;
  out.congestion_window = st->cwnd;
  out.bytes_in_flight = st->bytes_in_flight;
  return out;
}

// Runs the TLS exporter of RFC 5705 over this session. Both ends get equal bytes if they pass the
// same label, context and length.
Result<std::vector<std::uint8_t>> Connection::export_keying_material(std::string_view label,
                                                                     std::span<const std::uint8_t> context,
                                                                     std::size_t length) const {
  std::vector<std::uint8_t> out(length);
  if (!state_->tls) return fail("keying material export failed");
  const int rv =
      gnutls_prf_rfc5705(state_->tls, label.size(), label.data(), context.size(),
                         reinterpret_cast<const char*>(context.data()), length, reinterpret_cast<char*>(out.data()));
  if (rv < 0) return fail("keying material export failed");
  return out;
}

std::vector<Der> Connection::peer_certificates() const {
  if (!state_->tls) return {};
  return detail::peer_certificates(state_->tls);
}

// A successful result holds at least one certificate, which peer_identity_key relies on when it
// takes the first. Types other than X.509 are refused before the chain is read.
Result<std::vector<Der>> Connection::peer_identity() const {
  if (!state_->tls) return fail("no peer identity");
  if (gnutls_certificate_type_get2(state_->tls, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
    return fail("unexpected identity type");
  auto chain = detail::peer_certificates(state_->tls);
  if (chain.empty()) return fail("no peer certificate");
  return chain;
}

bool Connection::is_server() const { return state_->server; }

}  // namespace tw::transport
