#pragma once
// The names that differ between the QUIC library's 0.12 series and 1.x, kept in one place so that
// a move to 1.x touches this file only.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdint>
#include <string_view>

// Two of the library's own functions, linked from its static archive. 0.12 never closes a stream
// the peer opened for sending only: the close waits for an acknowledged end of a sending side that
// such a stream does not have, so its state and any bytes it holds out of order would stay until
// the connection ends (one per video frame on the viewer). 1.x closes such streams itself.
extern "C" {
struct ngtcp2_strm;
ngtcp2_strm* ngtcp2_conn_find_stream(ngtcp2_conn* conn, int64_t stream_id);
int ngtcp2_conn_close_stream(ngtcp2_conn* conn, ngtcp2_strm* strm);
}

namespace tw::transport::compat {

using CloseError = ngtcp2_connection_close_error;

inline CloseError application_close(std::uint64_t code, std::string_view reason) {
  CloseError e{};
  ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  return e;
}

inline CloseError transport_close_liberr(int liberr) {
  CloseError e{};
  ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
  return e;
}

inline CloseError transport_close_tls_alert(std::uint8_t alert) {
  CloseError e{};
  ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
  return e;
}

inline bool is_application(const CloseError& e) {
  return e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
}

inline CloseError peer_close_error(ngtcp2_conn* conn) {
  CloseError e{};
  ngtcp2_conn_get_connection_close_error(conn, &e);
  return e;
}

inline ngtcp2_conn_stat conn_stat(ngtcp2_conn* conn) {
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn, &st);
  return st;
}

inline bool in_closing_or_draining(ngtcp2_conn* conn) {
  return ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn);
}

inline int shutdown_write(ngtcp2_conn* conn, std::int64_t id, std::uint64_t code) {
  return ngtcp2_conn_shutdown_stream_write(conn, id, code);
}

/// Closes a finished or reset stream that the peer opened for sending only; the library calls the
/// stream-close callback as for any other stream. Never from inside a library callback.
inline int close_remote_uni(ngtcp2_conn* conn, std::int64_t id) {
  ngtcp2_strm* strm = ngtcp2_conn_find_stream(conn, id);
  return strm ? ngtcp2_conn_close_stream(conn, strm) : 0;
}

/// The library always advertises greasing of the QUIC bit in its own transport parameters; the
/// path socket tells QUIC packets from its own datagrams by that bit, so we take the offer back
/// before the parameters are first encoded.
inline void never_offer_grease(ngtcp2_conn* conn) {
  // The parameters are the connection's own (non-const) member behind a const getter.
  const_cast<ngtcp2_transport_params*>(ngtcp2_conn_get_local_transport_params(conn))->grease_quic_bit = 0;
}

inline int shutdown_read(ngtcp2_conn* conn, std::int64_t id, std::uint64_t code) {
  return ngtcp2_conn_shutdown_stream_read(conn, id, code);
}

}  // namespace tw::transport::compat
