// Bulk throughput of one stream between two processes over loopback: QUIC over the plain UDP
// packet socket, and the same transfer over kernel TCP with TLS 1.3 (OpenSSL) as the reference.
// Reports MB/s and CPU seconds per GB (both processes), then the ratio of the two. Then an hour of
// video at 30 frames a second, one stream per frame, as fast as it goes: what the viewer's
// connection keeps grows by how much per hour.
//
//   quic_loopback_bench [--bytes-mib N] [--frames N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/transport/quic.hpp"
#include "tw/transport/udp_packet_socket.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::uint64_t g_bytes = 512ull << 20;
int g_frames = 30 * 3600;

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;  // sender and receiver together
  double mb_per_s() const { return static_cast<double>(g_bytes) / 1e6 / seconds; }
  double cpu_per_gb() const { return cpu_seconds / (static_cast<double>(g_bytes) / 1e9); }
};
std::map<std::string, Figures> g_results;

double cpu_of(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return cpu_of(r);
}

// Runs `child` in a forked process; returns its CPU seconds once it exits.
template <class F>
pid_t spawn(F child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rc = child();
    ::_exit(rc);
  }
  return pid;
}

double reap(pid_t pid, bool* ok) {
  int status = 0;
  rusage r{};
  ::wait4(pid, &status, 0, &r);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return cpu_of(r);
}

tw::crypto::SigningKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return tw::crypto::SigningKey::from_seed(seed);
}

// ---- QUIC: the parent receives, a child process sends.

Figures quic_transfer() {
  asio::io_context ioc;
  auto host_key = key(1), viewer_key = key(2);
  auto socket = tw::transport::UdpPacketSocket::bind(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto host_addr = *(*socket)->local_addr();
  const auto config = tw::transport::quic_transport_config();
  auto host = tw::transport::QuicEndpoint::create(ioc.get_executor(), *socket,
                                                  *tw::transport::server_tls_config(host_key, viewer_key.public_key()), config);

  const pid_t child = spawn([&]() -> int {
    asio::io_context io;
    auto s = tw::transport::UdpPacketSocket::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    (*s)->set_peer(host_addr);
    auto ep = tw::transport::QuicEndpoint::create(io.get_executor(), *s,
                                                  *tw::transport::client_tls_config(viewer_key, host_key.public_key()), config);
    bool ok = false;
    auto send = [&]() -> asio::awaitable<void> {
      auto connecting = (*ep)->connect();
      auto conn = co_await std::move(connecting);
      if (!conn) co_return;
      auto open = (*conn)->open_uni();
      auto stream = co_await std::move(open);
      if (!stream) co_return;
      std::vector<std::uint8_t> block(1 << 20, 0x5a);
      for (std::uint64_t sent = 0; sent < g_bytes; sent += block.size()) {
        auto write = (*stream)->write_all(block);
        auto w = co_await std::move(write);
        if (!w) co_return;
      }
      auto finish = (*stream)->finish();
      co_await std::move(finish);
      auto acknowledged = (*stream)->acknowledged_or_stopped();
      auto done = co_await std::move(acknowledged);
      ok = done.has_value();
      (*conn)->close(0, "done");
    };
    asio::co_spawn(io, send, [&](std::exception_ptr) { io.stop(); });
    io.run();
    return ok ? 0 : 1;
  });

  Figures f;
  const double cpu0 = self_cpu();
  Clock::time_point t0, t1;
  std::uint64_t received = 0;
  auto receive = [&]() -> asio::awaitable<void> {
    auto accept = (*host)->accept();
    auto conn = co_await std::move(accept);
    if (!conn) co_return;
    auto accept_stream = (*conn)->accept_uni();
    auto stream = co_await std::move(accept_stream);
    if (!stream) {
      std::fprintf(stderr, "quic transfer: no stream: %s\n", stream.error().text().c_str());
      co_return;
    }
    t0 = Clock::now();
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      auto read = (*stream)->read_some(buf);
      auto n = co_await std::move(read);
      if (!n) std::fprintf(stderr, "quic transfer: read failed: %s\n", n.error().text.c_str());
      if (!n || *n == 0) break;
      received += *n;
    }
    t1 = Clock::now();
    auto closing = (*conn)->closed();  // the sender closes once its end is acknowledged
    co_await std::move(closing);
  };
  asio::co_spawn(ioc, receive, [&](std::exception_ptr) { ioc.stop(); });
  ioc.run();
  bool ok = false;
  const double child_cpu = reap(child, &ok);
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.cpu_seconds = self_cpu() - cpu0 + child_cpu;
  if (!ok || received != g_bytes) {
    std::fprintf(stderr, "quic transfer: sender ok=%d, received %llu\n", ok, static_cast<unsigned long long>(received));
    f.seconds = 0;
  }
  return f;
}

// ---- TLS 1.3 over TCP with OpenSSL: the parent receives, a child process sends.

struct TlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TlsIdentity() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, nullptr);
  }
  ~TlsIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

Figures tls_transfer() {
  TlsIdentity id;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  const pid_t child = spawn([&]() -> int {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return 2;
    std::vector<std::uint8_t> block(1 << 20, 0x5a);
    for (std::uint64_t sent = 0; sent < g_bytes; sent += block.size())
      if (SSL_write(ssl, block.data(), static_cast<int>(block.size())) <= 0) return 3;
    SSL_shutdown(ssl);
    // Until the receiver closes: closing with its session tickets unread would reset the
    // connection and cut the receiver's last bytes.
    char c[4096];
    while (::recv(fd, c, sizeof c, 0) > 0) {
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return 0;
  });

  Figures f;
  const double cpu0 = self_cpu();
  const int fd = ::accept(listener, nullptr, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate(ctx, id.cert);
  SSL_CTX_use_PrivateKey(ctx, id.key);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::uint64_t received = 0;
  Clock::time_point t0 = Clock::now(), t1 = t0;
  if (SSL_accept(ssl) == 1) {
    t0 = Clock::now();
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    t1 = Clock::now();
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  ::close(listener);
  bool ok = false;
  const double child_cpu = reap(child, &ok);
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.cpu_seconds = self_cpu() - cpu0 + child_cpu;
  if (!ok || received != g_bytes) {
    std::fprintf(stderr, "tls transfer: child ok=%d, received %llu\n", ok, static_cast<unsigned long long>(received));
    f.seconds = 0;
  }
  return f;
}

// ---- One stream per frame: the viewer's memory over a long session.

std::uint64_t resident_bytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct Growth {
  double library_per_hour = 0;   // what the QUIC library holds for the viewer's connection
  double resident_per_hour = 0;  // the whole process, both ends
  bool ok = false;
};
Growth g_growth;

Growth frames_growth() {
  asio::io_context ioc;
  auto host_key = key(3), viewer_key = key(4);
  auto hs = tw::transport::UdpPacketSocket::bind(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto vs = tw::transport::UdpPacketSocket::bind(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  (*vs)->set_peer(*(*hs)->local_addr());
  (*hs)->set_peer(*(*vs)->local_addr());
  auto host = tw::transport::QuicEndpoint::create(ioc.get_executor(), *hs,
                                                  *tw::transport::server_tls_config(host_key, viewer_key.public_key()));
  auto viewer = tw::transport::QuicEndpoint::create(ioc.get_executor(), *vs,
                                                    *tw::transport::client_tls_config(viewer_key, host_key.public_key()));
  // Measured from after a warm-up, so that pools and tables have reached their working size.
  const int warm_up = std::min(3000, g_frames / 10);
  Growth g;
  auto watch = [&]() -> asio::awaitable<void> {
    auto send = [&]() -> asio::awaitable<void> {
      auto accept = (*host)->accept();
      auto conn = co_await std::move(accept);
      if (!conn) co_return;
      std::vector<std::uint8_t> frame(8000, 0x3c);
      for (int i = 0; i < g_frames; ++i) {
        auto open = (*conn)->open_uni();
        auto s = co_await std::move(open);
        if (!s) co_return;
        auto write = (*s)->write_all(frame);
        if (!co_await std::move(write)) co_return;
        auto finish = (*s)->finish();
        co_await std::move(finish);
      }
      auto closing = (*conn)->closed();
      co_await std::move(closing);
    };
    asio::co_spawn(ioc, send(), asio::detached);
    auto connecting = (*viewer)->connect();
    auto conn = co_await std::move(connecting);
    if (!conn) co_return;
    std::uint64_t library0 = 0, resident0 = 0;
    for (int i = 0; i < g_frames; ++i) {
      auto accept = (*conn)->accept_uni();
      auto s = co_await std::move(accept);
      if (!s) co_return;
      auto read = (*s)->read_to_end(1 << 20);
      auto frame = co_await std::move(read);
      if (!frame) co_return;
      if (i + 1 == warm_up) {
        library0 = (*conn)->stats().library_bytes;
        resident0 = resident_bytes();
      }
    }
    const double hours = static_cast<double>(g_frames - warm_up) / (30.0 * 3600.0);
    g.library_per_hour = (static_cast<double>((*conn)->stats().library_bytes) - static_cast<double>(library0)) / hours;
    g.resident_per_hour = (static_cast<double>(resident_bytes()) - static_cast<double>(resident0)) / hours;
    g.ok = true;
    (*conn)->close(0, "done");
  };
  asio::co_spawn(ioc, watch, [&](std::exception_ptr) { ioc.stop(); });
  ioc.run();
  return g;
}

void BM_OneStreamPerFrame(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    g_growth = frames_growth();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!g_growth.ok) {
      state.SkipWithError("frames failed");
      return;
    }
    state.counters["library_bytes_per_hour"] = g_growth.library_per_hour;
    state.counters["resident_bytes_per_hour"] = g_growth.resident_per_hour;
  }
}

void report(benchmark::State& state, const char* name, Figures (*transfer)()) {
  for (auto _ : state) {
    const Figures f = transfer();
    if (f.seconds <= 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(f.seconds);
    g_results[name] = f;
    state.counters["MB/s"] = f.mb_per_s();
    state.counters["cpu_s_per_GB"] = f.cpu_per_gb();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

void BM_QuicLoopback(benchmark::State& s) { report(s, "quic", quic_transfer); }
void BM_TlsTcpLoopback(benchmark::State& s) { report(s, "tls-tcp", tls_transfer); }

BENCHMARK(BM_QuicLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsTcpLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneStreamPerFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bytes-mib") == 0 && i + 1 < argc) {
      g_bytes = std::stoull(argv[++i]) << 20;
      continue;
    }
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      g_frames = std::max(10, std::stoi(argv[++i]));
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_results.count("quic") && g_results.count("tls-tcp")) {
    const auto& q = g_results["quic"];
    const auto& t = g_results["tls-tcp"];
    std::printf("\n%-10s %10s %14s\n", "transfer", "MB/s", "CPU s per GB");
    std::printf("%-10s %10.1f %14.2f\n", "quic", q.mb_per_s(), q.cpu_per_gb());
    std::printf("%-10s %10.1f %14.2f\n", "tls-tcp", t.mb_per_s(), t.cpu_per_gb());
    std::printf("quic / tls-tcp throughput ratio: %.2f (%llu MiB, one stream, two processes)\n",
                q.mb_per_s() / t.mb_per_s(), static_cast<unsigned long long>(g_bytes >> 20));
    std::printf("quic / tls-tcp CPU per GB ratio: %.2f\n", q.cpu_per_gb() / t.cpu_per_gb());
    // The machine may be shared: the load beside the figures says how far to trust them.
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  if (g_growth.ok)
    std::printf("one stream per frame, %d frames (%.2f h at 30 fps): the viewer's connection grows by %.0f bytes an "
                "hour, the process by %.0f\n",
                g_frames, g_frames / (30.0 * 3600.0), g_growth.library_per_hour, g_growth.resident_per_hour);
  return 0;
}
