// Real TLS 1.3 handshakes over a socket pair, with the settings a QUIC session uses.

#include "peer_tls_session.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

namespace tw::transport {
namespace {

using crypto::SigningKey;

// Deterministic, so the keys of the two ends are the same in each run.
SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return SigningKey::from_seed(seed);
}

// GnuTLS takes a plain function pointer, which cannot capture the config, so the PeerTls is
// fetched from the session's user pointer. with_config must have stored it there before the
// handshake starts.
int verify_with_config(gnutls_session_t s) {
  return static_cast<const detail::PeerTls*>(gnutls_session_get_ptr(s))->verify_peer(s);
}

// What one end saw. peer_chain and alpn stay empty unless result is 0. In the copies that
// handshake returns, session has already been freed and must not be used.
struct Side {
  gnutls_session_t session = nullptr;
  int result = 0;
  std::vector<Der> peer_chain;
  std::string alpn;
};

// One end set up either from a TlsConfig or by a custom setup for a foreign peer.
using Setup = std::function<void(gnutls_session_t)>;

Setup with_config(const TlsConfig& config) {
  auto tls = detail::PeerTls::make(config);
  EXPECT_TRUE(tls) << tls.error().text();
  // The closure shares ownership of the PeerTls, because the session keeps just a raw pointer to
  // it. The Setup must therefore outlive the handshake, as a temporary argument does. A failed
  // ASSERT leaves only this closure, and the handshake still runs.
  return [tls = tls.value_or(nullptr)](gnutls_session_t s) {
    ASSERT_TRUE(tls);
    ASSERT_TRUE(tls->configure_session(s));
    gnutls_session_set_ptr(s, const_cast<detail::PeerTls*>(tls.get()));
    gnutls_session_set_verify_function(s, verify_with_config);
  };
}

// A foreign client: its own priorities, optional certificate, its own ALPN.
Setup foreign_client(const char* priorities, const SigningKey* key, const char* alpn,
                     gnutls_certificate_credentials_t& creds) {
  // creds is captured by reference so the caller can free it once the handshake is over; key and
  // the strings are captured as pointers and must live until then. No verify function is set, so
  // this client does not judge the server's certificate itself.
  return [=, &creds](gnutls_session_t s) {
    gnutls_certificate_allocate_credentials(&creds);
    // With a null key the credentials stay empty, and the client has no certificate to send.
    if (key) {
      auto cert = make_peer_certificate(*key);
      gnutls_x509_privkey_t pk;
      gnutls_x509_privkey_init(&pk);
      gnutls_datum_t x{const_cast<std::uint8_t*>(key->public_key().data()), 32};
      gnutls_datum_t sd{const_cast<std::uint8_t*>(key->seed().data()), 32};
      gnutls_x509_privkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &sd);
      gnutls_x509_crt_t crt;
      gnutls_x509_crt_init(&crt);
      gnutls_datum_t der{cert->certificate.data(), static_cast<unsigned>(cert->certificate.size())};
      gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER);
      ASSERT_EQ(gnutls_certificate_set_x509_key(creds, &crt, 1, pk), 0);
      // The credentials keep what they need, so the certificate and key can be released before the
      // handshake.
      gnutls_x509_crt_deinit(crt);
      gnutls_x509_privkey_deinit(pk);
    }
    ASSERT_EQ(gnutls_priority_set_direct(s, priorities, nullptr), 0);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
    gnutls_datum_t a{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn)),
                     static_cast<unsigned>(std::strlen(alpn))};
    // With flags 0 the protocol is not mandatory on this side, so a mismatch has to be refused by
    // the server.
    gnutls_alpn_set_protocols(s, &a, 1, 0);
  };
}

// Runs both ends at once, the server on a second thread, because each blocks until the other
// answers.
std::pair<Side, Side> handshake(const Setup& client_setup, const Setup& server_setup) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Side client, server;
  auto run = [](Side& side, unsigned flags, int fd, const Setup& setup) {
    gnutls_init(&side.session, flags);
    setup(side.session);
    gnutls_transport_set_int(side.session, fd);
    gnutls_handshake_set_timeout(side.session, 10000);
    // Non-fatal results, such as an interrupted call, are retried; a fatal error or 0 ends the
    // loop.
    do side.result = gnutls_handshake(side.session);
    while (side.result < 0 && !gnutls_error_is_fatal(side.result));
    if (side.result == 0) {
      side.peer_chain = detail::peer_certificates(side.session);
      gnutls_datum_t p{};
      // p points into memory owned by the session, so the name is copied into alpn before the
      // session is freed.
      if (gnutls_alpn_get_selected_protocol(side.session, &p) == 0)
        side.alpn.assign(reinterpret_cast<char*>(p.data), p.size);
      gnutls_bye(side.session, GNUTLS_SHUT_WR);
    }
    ::shutdown(fd, SHUT_WR);  // the other side's handshake ends too
  };
  std::thread t([&] { run(server, GNUTLS_SERVER, fds[1], server_setup); });
  run(client, GNUTLS_CLIENT, fds[0], client_setup);
  // The join must come before the server's session is freed and its Side is read, since the thread
  // writes both.
  t.join();
  gnutls_deinit(client.session);
  gnutls_deinit(server.session);
  ::close(fds[0]);
  ::close(fds[1]);
  return {client, server};
}

class PinnedTls : public ::testing::Test {
protected:
  // The viewer is the client and the host the server. The stranger never connects; its public key
  // serves as a wrong pin.
  SigningKey viewer = key_from(0x11), host = key_from(0x22), stranger = key_from(0x33);
};

TEST_F(PinnedTls, MutualPinnedHandshakeSucceeds) {
  auto client = client_tls_config(viewer, host.public_key());
  auto server = server_tls_config(host, viewer.public_key());
  ASSERT_TRUE(client && server);
  auto [c, s] = handshake(with_config(*client), with_config(*server));
  ASSERT_EQ(c.result, 0) << gnutls_strerror(c.result);
  ASSERT_EQ(s.result, 0) << gnutls_strerror(s.result);
  ASSERT_EQ(c.peer_chain.size(), 1u);
  ASSERT_EQ(s.peer_chain.size(), 1u);
  // The keys are compared crosswise: the client must have received the host's certificate, and the
  // server the viewer's.
  EXPECT_EQ(ed25519_key_from_cert(c.peer_chain[0]), host.public_key());
  EXPECT_EQ(ed25519_key_from_cert(s.peer_chain[0]), viewer.public_key());
  EXPECT_EQ(c.alpn, "tarnwick/1");
}

TEST_F(PinnedTls, EitherSideRefusesAnotherKey) {
  auto good_server = server_tls_config(host, viewer.public_key());
  auto good_client = client_tls_config(viewer, host.public_key());
  // The viewer expects someone else.
  auto wrong_client = client_tls_config(viewer, stranger.public_key());
  auto [c1, s1] = handshake(with_config(*wrong_client), with_config(*good_server));
  // The client refuses the host's certificate before sending its own last message, so the server
  // cannot finish either and both results are failures.
  EXPECT_NE(c1.result, 0);
  EXPECT_NE(s1.result, 0);
  // The host expects someone else.
  auto wrong_server = server_tls_config(host, stranger.public_key());
  auto [c2, s2] = handshake(with_config(*good_client), with_config(*wrong_server));
  // Only the server's result is checked. In TLS 1.3 a client finishes as soon as it has sent its
  // certificate and Finished, before the server has judged them, so c2.result may still be 0.
  EXPECT_NE(s2.result, 0);
}

TEST_F(PinnedTls, ForeignClientsCannotCompleteTheHandshake) {
  auto server = server_tls_config(host, viewer.public_key());
  ASSERT_TRUE(server);
  // Removes all protocol versions, then adds back TLS 1.3 alone, so no older version can be
  // negotiated.
  const char* kTls13 = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
  // Each row departs from the working set-up in one respect: no key, an older version, or another
  // protocol name.
  struct Case {
    const char* what;
    const char* priorities;
    const SigningKey* key;
    const char* alpn;
  } cases[] = {
      {"no client certificate", kTls13, nullptr, "tarnwick/1"},
      {"TLS 1.2 only", "NORMAL:-VERS-ALL:+VERS-TLS1.2", &viewer, "tarnwick/1"},
      {"another application protocol", kTls13, &viewer, "other/1"},
  };
  for (const auto& c : cases) {
    gnutls_certificate_credentials_t creds = nullptr;
    auto [cl, sv] = handshake(foreign_client(c.priorities, c.key, c.alpn, creds), with_config(*server));
    EXPECT_NE(sv.result, 0) << c.what;
    // creds is still null if the set-up never allocated it. Freeing it here is in order because
    // handshake has already released the session that referred to it.
    if (creds) gnutls_certificate_free_credentials(creds);
  }
  // The same foreign set-up with everything right does complete: the cases above fail for their reason.
  gnutls_certificate_credentials_t creds = nullptr;
  auto [cl, sv] = handshake(foreign_client(kTls13, &viewer, "tarnwick/1", creds), with_config(*server));
  EXPECT_EQ(sv.result, 0) << gnutls_strerror(sv.result);
  gnutls_certificate_free_credentials(creds);
}

}  // namespace
}  // namespace tw::transport
