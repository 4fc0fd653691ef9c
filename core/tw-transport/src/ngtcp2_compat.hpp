#pragma once
// The names that differ between the QUIC library's 0.12 series and 1.x, kept in one place so that
// a move to 1.x touches this file only.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdint>
#include <string_view>

namespace tw::transport::compat {

using CloseError = ngtcp2_connection_close_error;

inline CloseError application_close(std::uint64_t code, std::string_view reason) {
  CloseError e{};
  ngtcp2_connection_close_error_set_application_error(
      &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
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

inline int shutdown_read(ngtcp2_conn* conn, std::int64_t id, std::uint64_t code) {
  return ngtcp2_conn_shutdown_stream_read(conn, id, code);
}

}  // namespace tw::transport::compat
