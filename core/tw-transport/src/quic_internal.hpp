#pragma once
// State behind the public QUIC handles. Everything here runs on the endpoint's executor, one
// handler at a time; the library's callbacks only record state and wake waiters.

#include <gnutls/gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "line_limiter.hpp"
#include "ngtcp2_compat.hpp"
#include "peer_tls_session.hpp"
#include "tw/common/async/notifier.hpp"
#include "tw/transport/quic.hpp"

namespace tw::transport::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

/// Reuses the connection's stream buffers: a bulk transfer would otherwise allocate and free a
/// block per chunk, and the heap growing and shrinking under it costs page faults.
class BufferPool {
public:
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::size_t kMaxKept = 256;  // 16 MiB
  std::vector<std::uint8_t> get() {
    if (kept_.empty()) {
      std::vector<std::uint8_t> v;
      v.reserve(kBlock);
      return v;
    }
    auto v = std::move(kept_.back());
    kept_.pop_back();
    return v;
  }
  void put(std::vector<std::uint8_t>&& v) {
    if (v.capacity() != kBlock || kept_.size() >= kMaxKept) return;
    v.clear();
    kept_.push_back(std::move(v));
  }

private:
  std::vector<std::vector<std::uint8_t>> kept_;
};

struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState(const asio::any_io_executor& ex, std::int64_t id) : id(id), notifier(ex) {}
  std::int64_t id;
  bool bidi() const { return (id & 0x2) == 0; }

  // Send side. Bytes stay buffered until acknowledged: the library refers to them until then.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;         // offset of chunks.front()
  std::uint64_t written = 0;             // end offset of what the application wrote
  std::uint64_t unsent = 0;              // next offset not yet handed to the library
  std::uint64_t acked = 0;               // acknowledged prefix
  std::size_t unsent_index = 0;          // chunk holding `unsent`
  std::uint64_t unsent_chunk_start = 0;  // its start offset
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_locally = false;
  bool stopped_by_peer = false;
  bool blocked = false;     // stream flow control
  bool wants_room = false;  // a writer waits for the peer's credit
  bool queued = false;      // in the connection's send queue
  bool in_flight = false;   // in the connection's list of streams with unacknowledged bytes
  std::size_t losses = 0;   // packets carrying this stream's bytes declared lost, as last counted

  // Receive side.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_offset = 0;  // consumed part of rx.front()
  std::size_t rx_bytes = 0;   // received and not yet read
  bool fin_received = false;
  bool eof_read = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its sending side
  bool stopped_locally = false;

  // A stream the peer opened waits in the connection's incoming queue until the application takes
  // it, or until it is dropped (reset before it was taken, or refused for lack of room).
  bool remote = false;
  bool queued_incoming = false;
  bool dropped = false;
  bool limit_returned = false;  // the peer may open another stream in its place

  bool closed = false;  // the library is done with the stream
  std::optional<std::uint64_t> close_code;

  async::Notifier notifier;

  // A reader waiting with an empty stream: bytes that arrive go straight into its buffer, saving
  // a copy through the pooled blocks. Set only while the reader waits, and only the reader clears it.
  std::span<std::uint8_t> reader;
  std::size_t reader_filled = 0;

  // Received bytes go into the waiting reader's buffer while nothing is buffered before them (so
  // their order holds), else into pooled blocks rather than one allocation per packet.
  void append_rx(std::span<const std::uint8_t> data, BufferPool& pool) {
    if (rx_bytes == 0 && reader_filled < reader.size()) {
      const std::size_t n = std::min(data.size(), reader.size() - reader_filled);
      std::memcpy(reader.data() + reader_filled, data.data(), n);
      reader_filled += n;
      data = data.subspan(n);
      if (data.empty()) return;
    }
    if (rx.empty() || rx.back().capacity() - rx.back().size() < data.size()) {
      rx.push_back(data.size() <= BufferPool::kBlock ? pool.get() : std::vector<std::uint8_t>());
      rx.back().reserve(data.size());
    }
    rx.back().insert(rx.back().end(), data.begin(), data.end());
    rx_bytes += data.size();
  }

  // Drops received bytes nobody will read.
  void clear_rx(BufferPool& pool) {
    for (auto& b : rx) pool.put(std::move(b));
    rx.clear();
    rx_offset = 0;
    rx_bytes = 0;
  }

  bool has_unsent() const { return unsent < written || (fin_requested && !fin_sent); }
  bool sendable() const { return has_unsent() && !blocked && !reset_locally && !stopped_by_peer && !closed; }
};

struct EndpointState;

struct ConnState : std::enable_shared_from_this<ConnState> {
  enum class Phase { handshake, established, closing, draining, closed };

  ConnState(std::shared_ptr<EndpointState> endpoint, bool server);
  ~ConnState();

  // Set-up: the library connection, then the TLS session wired to it.
  Result<void> init_client();
  Result<void> init_server(const ngtcp2_pkt_hd& hd);

  // Driving.
  void read_packet(std::span<const std::uint8_t> packet);
  void write_packets();
  bool send_blocked_packets();
  void wait_writable();
  void schedule_write();
  void arm_timer();
  void on_expiry();

  // Ending.
  void close_with(const compat::CloseError& error, CloseInfo info);
  void enter_draining(CloseInfo info);
  void linger(CloseInfo info, bool was_handshake);
  void finish();
  void wake_all();
  std::string failure_text(int liberr) const;

  // Streams.
  std::shared_ptr<StreamState> add_stream(std::int64_t id);
  std::shared_ptr<StreamState> find_stream(std::int64_t id) const;
  void queue_send(StreamState& s);  // and schedule a write
  void enqueue(StreamState& s);
  void consume_sent(StreamState& s, std::size_t n, bool fin);
  std::uint64_t stream_room(const StreamState& s) const;  // what a writer may add to the stream
  void on_acked(StreamState& s, std::uint64_t len);
  void release_stream(StreamState& s);
  void count_losses();  // after each library call that may declare packets lost
  void count_losses(StreamState& s);
  void consumed_rx(StreamState& s, std::size_t n);

  // Peer streams: the library's part is closed once nothing more can arrive on it, and the peer
  // gets the stream's slot back once the library closed it and it no longer waits to be taken.
  void received_rx(StreamState& s, std::size_t n);
  void discard_rx(StreamState& s);    // received bytes nobody will read
  void library_done(StreamState& s);  // after the current library call
  void drop_incoming(StreamState& s);
  void return_slot(StreamState& s);
  void run_after_read();
  io::IoError connection_error() const;

  std::size_t max_datagram_payload() const;

  bool open() const { return phase == Phase::handshake || phase == Phase::established; }

  std::shared_ptr<EndpointState> endpoint;
  asio::any_io_executor ex;
  bool server;
  Phase phase = Phase::handshake;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::vector<std::string> cids;  // every connection id the endpoint routes to us
  bool creating = false;          // inside the library's connection constructor
  bool peer_refused = false;      // our pinned check refused the peer's certificate

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> send_queue;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi, incoming_uni;
  std::uint64_t incoming_bytes = 0;  // received on streams not yet taken
  std::uint64_t unread_bytes = 0;    // received on any stream and not yet read
  // Work on library streams that must wait until the library call that found it has returned.
  std::vector<std::shared_ptr<StreamState>> to_close, to_refuse;
  std::size_t library_bytes = 0;  // what the QUIC library holds for this connection
  ngtcp2_mem mem{};               // the library's allocator for this connection: counts library_bytes
  std::uint64_t buffered = 0;     // unacknowledged stream bytes across streams
  BufferPool pool;

  std::deque<std::vector<std::uint8_t>> dgram_out, dgram_in;
  std::size_t dgram_out_bytes = 0, dgram_in_bytes = 0;

  std::optional<CloseInfo> close_info;
  std::vector<std::uint8_t> close_packet;
  ngtcp2_tstamp next_close_answer = 0;
  std::deque<std::vector<std::uint8_t>> blocked_packets;  // written but refused by the socket: sent first
  bool waiting_writable = false;
  bool write_scheduled = false;

  asio::steady_timer timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  bool timer_armed = false;
  bool due_posted = false;            // a deadline already due waits in the executor's queue
  bool handling_due = false;          // inside its handling
  std::uint64_t due_sent_before = 0;  // sent_packets when that handling began
  std::uint64_t due_on_timer = 0;     // deadlines already due that went to the timer all the same
  asio::steady_timer drain_timer;
  async::Notifier notifier;  // handshake, close, stream credit, incoming streams, datagrams, send window

  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  // Streams whose sent bytes are not all acknowledged: the library counts losses per stream, and
  // these are the streams whose counts can still move.
  std::vector<std::shared_ptr<StreamState>> in_flight;
  std::vector<std::uint8_t> buf;
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  EndpointState(asio::any_io_executor ex, std::shared_ptr<PacketSocket> socket, std::shared_ptr<const PeerTls> tls,
                QuicConfig config, DiagnosticSink diagnostic);

  void start();
  asio::awaitable<void> read_loop();
  void dispatch(std::span<const std::uint8_t> packet, std::vector<std::shared_ptr<ConnState>>& touched);
  void route(const std::string& cid, const std::shared_ptr<ConnState>& conn);
  void unroute(const std::string& cid);
  void close();
  void diag(std::string_view line) const;
  /// "rejected incoming connection: <cause>", a few per period; a flood is counted and summed up.
  void reject(std::string_view cause);

  asio::any_io_executor ex;
  std::shared_ptr<PacketSocket> socket;
  std::shared_ptr<const PeerTls> tls;
  QuicConfig config;
  DiagnosticSink diagnostic;
  bool closed = false;

  sockaddr_storage local_addr{};
  socklen_t local_len = 0;
  sockaddr_storage remote_addr{};
  socklen_t remote_len = 0;
  ngtcp2_path path() const;

  // Looked up by the view of a packet's connection id: no string made per packet.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnState>, CidHash, std::equal_to<>> routes;
  std::deque<std::shared_ptr<ConnState>> accepted;
  async::Notifier notifier;
  asio::cancellation_signal stop_reading;

  LineLimiter rejections{"rejected incoming connection: ", 10, std::chrono::seconds(10)};
  asio::steady_timer rejection_timer;
  bool rejection_timer_armed = false;
};

struct ConnectionAccess {
  static ConnState& of(const Connection& c) { return *c.state_; }
};

/// Callbacks shared by both roles.
ngtcp2_callbacks make_callbacks(bool server);
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx);
/// Connection ids, reset tokens and the library's draws, from the system's source. The library's
/// callbacks cannot report a failed draw, and predictable ids are no option: the process ends then.
void random_fill(std::uint8_t* dest, std::size_t len);
int verify_peer_cb(gnutls_session_t session);

constexpr std::size_t kCidLength = 16;

}  // namespace tw::transport::detail
