// The QUIC library's callbacks. They only record state and wake waiters; sending happens after
// the library call that triggered them returns.

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quic_internal.hpp"
#include "tw/crypto/random.hpp"

namespace tw::transport::detail {
namespace {

ConnState& state(void* user_data) { return *static_cast<ConnState*>(user_data); }

// The stream, made known to the application first when the peer's first frame for it is not data
// (a reset arriving before any byte, for one). Our state lives as long as the library's.
std::shared_ptr<StreamState> stream_for(ngtcp2_conn* conn, ConnState& c, std::int64_t id) {
  if (auto s = c.find_stream(id)) return s;
  if (ngtcp2_conn_is_local_stream(conn, id)) return nullptr;
  auto s = c.add_stream(id);
  s->remote = true;
  s->queued_incoming = true;
  (s->bidi() ? c.incoming_bidi : c.incoming_uni).push_back(s);
  c.notifier.notify();
  return s;
}

int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                     std::size_t len, void* user_data, void*) {
  auto& c = state(user_data);
  auto s = stream_for(conn, c, id);
  if (!s) return 0;
  if (len > 0 && !s->stopped_locally) {
    if (s->queued_incoming && c.incoming_bytes + len > c.endpoint->config.incoming_budget) {
      c.drop_incoming(*s);  // nobody took it and there is no room for more
    } else {
      s->append_rx(std::span(data, len), c.pool);
      c.received_rx(*s, len);
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin_received = true;
    c.library_done(*s);
  }
  s->notifier.notify();
  return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user_data, void*) {
  auto& c = state(user_data);
  if (auto s = c.find_stream(id)) c.on_acked(*s, len);
  return 0;
}

int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
  stream_for(conn, state(user_data), id);
  return 0;
}

int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data, void*) {
  auto& c = state(user_data);
  auto s = c.find_stream(id);
  if (!s) return 0;
  s->closed = true;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) s->close_code = code;
  c.release_stream(*s);
  c.streams.erase(id);  // the library ignores any later frame for a closed stream
  c.return_slot(*s);
  s->notifier.notify();
  c.notifier.notify();
  return 0;
}

int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  auto& c = state(user_data);
  // A reset before any other frame leaves the library without a stream object, and it returns
  // the stream's slot itself: nothing of ours to free.
  if (auto s = c.find_stream(id)) {
    s->reset_code = code;
    // Whatever arrived before the reset will not be read: free it now.
    if (s->queued_incoming) c.drop_incoming(*s);
    else c.discard_rx(*s);
    c.library_done(*s);
    s->notifier.notify();
  }
  return 0;
}

int stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto& c = state(user_data);
  if (auto s = c.find_stream(id)) {
    s->blocked = false;
    c.queue_send(*s);
    if (s->wants_room) s->notifier.notify();
  }
  return 0;
}

int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  state(user_data).notifier.notify();
  return 0;
}

int handshake_completed(ngtcp2_conn*, void* user_data) {
  auto& c = state(user_data);
  // The server's handshake ends when the client's Finished (after its certificate) is verified.
  // The client waits for the server's confirmation, so a refusal of its certificate still fails
  // its connect.
  if (c.server) {
    c.phase = ConnState::Phase::established;
    c.endpoint->accepted.push_back(c.shared_from_this());
    c.endpoint->notifier.notify();
  }
  return 0;
}

int handshake_confirmed(ngtcp2_conn*, void* user_data) {
  auto& c = state(user_data);
  if (!c.server) {
    c.phase = ConnState::Phase::established;
    c.notifier.notify();
  }
  return 0;
}

int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
  auto& c = state(user_data);
  const std::size_t cap = c.endpoint->config.datagram_receive_buffer;
  // A reader that falls behind loses the oldest datagrams, never the newest.
  while (!c.dgram_in.empty() && c.dgram_in_bytes + len > cap) {
    c.dgram_in_bytes -= c.dgram_in.front().size();
    c.dgram_in.pop_front();
  }
  if (len > cap) return 0;
  c.dgram_in.emplace_back(data, data + len);
  c.dgram_in_bytes += len;
  c.notifier.notify();
  return 0;
}

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  auto& c = state(user_data);
  random_fill(cid->data, cidlen);
  cid->datalen = cidlen;
  random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
  c.cids.push_back(key);
  c.endpoint->route(key, c.shared_from_this());
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = state(user_data);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c.endpoint->unroute(key);
  std::erase(c.cids, key);
  return 0;
}

}  // namespace

void random_fill(std::uint8_t* dest, std::size_t len) {
  if (!crypto::os_random(std::span(dest, len))) std::abort();
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
  random_fill(dest, len);
  // While the connection is being made, the library draws one byte to decide whether to clear the
  // QUIC bit in the packets it sends. An even byte keeps it set: the path socket tells QUIC
  // packets from its own datagrams by that bit.
  auto* c = ctx ? static_cast<ConnState*>(ctx->native_handle) : nullptr;
  if (c && c->creating && len == 1) dest[0] &= 0xfe;
}

// Datagrams are counted with the rest of the losses; nothing is sent again.
int lost_datagram(ngtcp2_conn*, std::uint64_t, void* user_data) {
  ++state(user_data).lost_packets;
  return 0;
}

int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& c = state(ref->user_data);
  const int rv = c.endpoint->tls->verify_peer(session);
  if (rv != 0) c.peer_refused = true;
  return rv;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.stream_stop_sending = stream_stop_sending;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.extend_max_local_streams_bidi = extend_max_local_streams;
  cb.extend_max_local_streams_uni = extend_max_local_streams;
  cb.handshake_completed = handshake_completed;
  cb.handshake_confirmed = handshake_confirmed;
  cb.recv_datagram = recv_datagram;
  cb.lost_datagram = lost_datagram;
  return cb;
}

}  // namespace tw::transport::detail
