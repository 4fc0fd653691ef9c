// Bulk throughput of one stream between two processes over loopback, on the path sessions take:
// a `TransportSession` at each end, its QUIC endpoint on the path socket, once directly over the
// proven loopback candidate and once through the relay over UDP (the stand-in relay in a third
// process). Beside them, the same transfer on the plain UDP packet socket (offload, batches) and
// over kernel TCP with TLS 1.3 (OpenSSL), the reference. Reports MB/s, CPU seconds per GB and the
// sleeps (voluntary context switches) per MB, both PCs from the first byte to the last, set-up left
// out, the relay's CPU apart; then the ratios to TLS over TCP: the median and range over the
// repetitions, which run interleaved with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true. Then an hour of video at 30 frames a second, one
// stream per frame, as fast as it goes: what the viewer's connection keeps grows by how much per hour.
//
//   quic_loopback_bench [--bytes-mib N] [--frames N] [benchmark flags]
// A smoke run (--benchmark_min_time below its default of 0.5 s, as CI passes, or CI set) carries
// 8 MiB per transfer and 3000 frames unless --bytes-mib or --frames says otherwise.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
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
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/relay/relay.hpp"
#include "tw/transport/quic.hpp"
#include "tw/transport/session.hpp"
#include "tw/transport/testing/session_ends.hpp"
#include "tw/transport/udp_packet_socket.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using asio::ip::udp;

std::uint64_t g_bytes = 512ull << 20;
int g_frames = 30 * 3600;

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;        // sender and receiver together, over the transfer alone
  double relay_cpu_seconds = 0;  // the relay, where there is one
  // Times sender and receiver went to sleep waiting (voluntary context switches): each costs a
  // wake-up, and on a busy machine a wait for a CPU.
  double sleeps = 0;
  double sleeps_per_mb() const { return sleeps / (static_cast<double>(g_bytes) / 1e6); }
  double mb_per_s() const { return static_cast<double>(g_bytes) / 1e6 / seconds; }
  double cpu_per_gb() const { return cpu_seconds / (static_cast<double>(g_bytes) / 1e9); }
  double relay_cpu_per_gb() const { return relay_cpu_seconds / (static_cast<double>(g_bytes) / 1e9); }
};
// Every run of each transfer, in the order they ran.
std::map<std::string, std::vector<Figures>> g_results;

double cpu_of(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// This process's CPU seconds and sleeps so far.
struct Usage {
  double cpu = 0;
  double sleeps = 0;
  static Usage now() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return {cpu_of(r), static_cast<double>(r.ru_nvcsw)};
  }
  Usage operator-(const Usage& o) const { return {cpu - o.cpu, sleeps - o.sleeps}; }
  // One line between processes.
  std::string line() const { return std::to_string(cpu) + " " + std::to_string(sleeps); }
  static Usage parse(const std::string& l) {
    Usage u;
    std::istringstream(l) >> u.cpu >> u.sleeps;
    return u;
  }
};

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

// ---- Lines between the processes: candidate lists and the relay's port.

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // After the fork, each process keeps its end: a reader then sees the end of the line when the
  // other process is gone without writing.
  void keep_read_end() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  void keep_write_end() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void write_line(const std::string& line) const {
    const std::string l = line + "\n";
    for (std::size_t off = 0; off < l.size();) {
      const ssize_t n = ::write(fds[1], l.data() + off, l.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  std::string read_line() const {
    std::string l;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') l.push_back(c);
    return l;
  }
};

std::string to_line(const std::vector<udp::endpoint>& endpoints) {
  std::ostringstream s;
  for (const auto& e : endpoints) s << e.address().to_string() << ' ' << e.port() << ' ';
  return s.str();
}

std::vector<udp::endpoint> from_line(const std::string& line) {
  std::istringstream s(line);
  std::vector<udp::endpoint> out;
  std::string address;
  unsigned short port = 0;
  while (s >> address >> port) out.emplace_back(asio::ip::make_address(address), port);
  return out;
}

// ---- QUIC: the parent receives (the host), a child process sends (the viewer).

enum class Way { udp_socket, session_direct, session_relay };

// The stand-in relay in a process of its own, until it is killed.
struct RelayProcess {
  pid_t pid = -1;
  udp::endpoint address;
  RelayProcess() {
    Pipe port;
    pid = spawn([&]() -> int {
      asio::io_context io;
      auto relay = tw::relay::RelayServer::start(io.get_executor(), {});
      if (!relay) return 1;
      port.write_line(std::to_string((*relay)->udp_endpoint().port()));
      io.run();
      return 0;
    });
    port.keep_read_end();
    const std::string line = port.read_line();
    address = udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(line.c_str())));
  }
  // Its CPU seconds.
  double end() {
    ::kill(pid, SIGKILL);
    bool ok = false;
    return reap(pid, &ok);
  }
};

// The viewer's side in the child: send `g_bytes` on one stream, wait for the acknowledgement; the
// CPU seconds and sleeps this took go on `usage`.
asio::awaitable<bool> send_all(tw::transport::Connection& conn, const Pipe& usage) {
  const Usage u0 = Usage::now();
  auto stream = co_await conn.open_uni();
  if (!stream) co_return false;
  std::vector<std::uint8_t> block(1 << 20, 0x5a);
  for (std::uint64_t sent = 0; sent < g_bytes; sent += block.size()) {
    auto w = co_await (*stream)->write_all(block);
    if (!w) co_return false;
  }
  co_await (*stream)->finish();
  auto done = co_await (*stream)->acknowledged_or_stopped();
  usage.write_line((Usage::now() - u0).line());
  conn.close(0, "done");
  co_return done.has_value();
}

Figures quic_transfer(Way way) {
  namespace tt = tw::transport::testing;
  asio::io_context ioc;
  auto host_key = std::make_shared<const tw::crypto::SigningKey>(key(1));
  auto viewer_key = std::make_shared<const tw::crypto::SigningKey>(key(2));
  const auto config = tw::transport::quic_transport_config();
  std::optional<RelayProcess> relay;
  if (way == Way::session_relay) relay.emplace();
  tt::SessionRoute route;
  if (relay) route.relay = relay->address;
  Pipe to_child, to_parent, child_cpu;

  // The plain socket's host is bound before the fork, so the child knows where to send.
  std::shared_ptr<tw::transport::UdpPacketSocket> host_socket;
  std::shared_ptr<tw::transport::QuicEndpoint> host_endpoint;
  if (way == Way::udp_socket) {
    host_socket = *tw::transport::UdpPacketSocket::bind(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    host_endpoint = *tw::transport::QuicEndpoint::create(
        ioc.get_executor(), host_socket, *tw::transport::server_tls_config(*host_key, viewer_key->public_key()),
        config);
  }
  const auto host_addr = host_socket ? *host_socket->local_addr() : udp::endpoint{};

  const pid_t child = spawn([&]() -> int {
    asio::io_context io;
    bool ok = false;
    std::unique_ptr<tw::transport::TransportSession> session;
    std::shared_ptr<tw::transport::QuicEndpoint> ep;
    auto send = [&]() -> asio::awaitable<void> {
      std::shared_ptr<tw::transport::Connection> conn;
      if (way == Way::udp_socket) {
        auto s = tw::transport::UdpPacketSocket::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        (*s)->set_peer(host_addr);
        ep = *tw::transport::QuicEndpoint::create(
            io.get_executor(), *s, *tw::transport::client_tls_config(*viewer_key, host_key->public_key()), config);
        auto c = co_await ep->connect();
        if (!c) co_return;
        conn = *c;
      } else {
        auto bound = co_await tw::transport::TransportSession::bind(
            io.get_executor(),
            tt::loopback_session_options(tw::proto::Role::viewer, viewer_key, host_key->public_key(), route));
        if (!bound) co_return;
        session = std::move(*bound);
        to_parent.write_line(to_line(tt::loopback_candidates_of(*session)));
        const auto theirs = from_line(to_child.read_line());
        session->add_remote_candidates(theirs);
        auto c = co_await session->connect();
        if (!c) {
          std::fprintf(stderr, "quic transfer: connect: %s\n", c.error().text().c_str());
          co_return;
        }
        conn = *c;
      }
      ok = co_await send_all(*conn, child_cpu);
    };
    asio::co_spawn(io, send, [&](std::exception_ptr) { io.stop(); });
    io.run();
    return ok ? 0 : 1;
  });

  to_parent.keep_read_end();
  child_cpu.keep_read_end();
  to_child.keep_write_end();
  Figures f;
  Usage u0, u1;
  Clock::time_point t0, t1;
  std::uint64_t received = 0;
  std::unique_ptr<tw::transport::TransportSession> session;
  auto receive = [&]() -> asio::awaitable<void> {
    std::shared_ptr<tw::transport::Connection> conn;
    if (way == Way::udp_socket) {
      auto c = co_await host_endpoint->accept();
      if (!c) co_return;
      conn = *c;
    } else {
      auto bound = co_await tw::transport::TransportSession::bind(
          ioc.get_executor(),
          tt::loopback_session_options(tw::proto::Role::host, host_key, viewer_key->public_key(), route));
      if (!bound) co_return;
      session = std::move(*bound);
      to_child.write_line(to_line(tt::loopback_candidates_of(*session)));
      const auto theirs = from_line(to_parent.read_line());
      session->add_remote_candidates(theirs);
      auto c = co_await session->accept();
      if (!c) {
        std::fprintf(stderr, "quic transfer: accept: %s\n", c.error().text().c_str());
        co_return;
      }
      conn = *c;
    }
    auto stream = co_await conn->accept_uni();
    if (!stream) {
      std::fprintf(stderr, "quic transfer: no stream: %s\n", stream.error().text().c_str());
      co_return;
    }
    // The transfer alone: setting up the sockets, the session and the handshake is not per byte.
    t0 = Clock::now();
    u0 = Usage::now();
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      auto n = co_await (*stream)->read_some(buf);
      if (!n) std::fprintf(stderr, "quic transfer: read failed: %s\n", n.error().text.c_str());
      if (!n || *n == 0) break;
      received += *n;
    }
    t1 = Clock::now();
    u1 = Usage::now();
    // the sender closes once its end is acknowledged
    co_await conn->closed();
  };
  asio::co_spawn(ioc, receive, [&](std::exception_ptr) { ioc.stop(); });
  ioc.run();
  bool ok = false;
  reap(child, &ok);
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  const Usage sender = Usage::parse(child_cpu.read_line()), receiver = u1 - u0;
  f.cpu_seconds = receiver.cpu + sender.cpu;
  f.sleeps = receiver.sleeps + sender.sleeps;
  if (relay) f.relay_cpu_seconds = relay->end();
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
  Pipe child_cpu;

  const pid_t child = spawn([&]() -> int {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return 2;
    const Usage u0 = Usage::now();
    std::vector<std::uint8_t> block(1 << 20, 0x5a);
    for (std::uint64_t sent = 0; sent < g_bytes; sent += block.size())
      if (SSL_write(ssl, block.data(), static_cast<int>(block.size())) <= 0) return 3;
    SSL_shutdown(ssl);
    child_cpu.write_line((Usage::now() - u0).line());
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

  child_cpu.keep_read_end();
  Figures f;
  Usage u0, u1;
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
    u0 = Usage::now();
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    t1 = Clock::now();
    u1 = Usage::now();
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  ::close(listener);
  bool ok = false;
  reap(child, &ok);
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  const Usage sender = Usage::parse(child_cpu.read_line()), receiver = u1 - u0;
  f.cpu_seconds = receiver.cpu + sender.cpu;
  f.sleeps = receiver.sleeps + sender.sleeps;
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
  auto viewer = tw::transport::QuicEndpoint::create(
      ioc.get_executor(), *vs, *tw::transport::client_tls_config(viewer_key, host_key.public_key()));
  // Measured from after a warm-up, so that pools and tables have reached their working size.
  const int warm_up = std::min(3000, g_frames / 10);
  Growth g;
  auto watch = [&]() -> asio::awaitable<void> {
    auto send = [&]() -> asio::awaitable<void> {
      auto conn = co_await (*host)->accept();
      if (!conn) co_return;
      std::vector<std::uint8_t> frame(8000, 0x3c);
      for (int i = 0; i < g_frames; ++i) {
        auto s = co_await (*conn)->open_uni();
        if (!s) co_return;
        if (!co_await (*s)->write_all(frame)) co_return;
        co_await (*s)->finish();
      }
      co_await (*conn)->closed();
    };
    asio::co_spawn(ioc, send(), asio::detached);
    auto conn = co_await (*viewer)->connect();
    if (!conn) co_return;
    std::uint64_t library0 = 0, resident0 = 0;
    for (int i = 0; i < g_frames; ++i) {
      auto s = co_await (*conn)->accept_uni();
      if (!s) co_return;
      auto frame = co_await (*s)->read_to_end(1 << 20);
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

template <class Transfer>
void report(benchmark::State& state, const char* name, Transfer transfer) {
  for (auto _ : state) {
    const Figures f = transfer();
    if (f.seconds <= 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(f.seconds);
    g_results[name].push_back(f);
    state.counters["MB/s"] = f.mb_per_s();
    state.counters["cpu_s_per_GB"] = f.cpu_per_gb();
    state.counters["sleeps_per_MB"] = f.sleeps_per_mb();
    if (f.relay_cpu_seconds > 0) state.counters["relay_cpu_s_per_GB"] = f.relay_cpu_per_gb();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

void BM_QuicSessionDirect(benchmark::State& s) {
  report(s, "session-direct", [] { return quic_transfer(Way::session_direct); });
}
void BM_QuicSessionRelay(benchmark::State& s) {
  report(s, "session-relay", [] { return quic_transfer(Way::session_relay); });
}
void BM_QuicLoopback(benchmark::State& s) {
  report(s, "udp-socket", [] { return quic_transfer(Way::udp_socket); });
}
void BM_TlsTcpLoopback(benchmark::State& s) { report(s, "tls-tcp", tls_transfer); }

BENCHMARK(BM_QuicSessionDirect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicSessionRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsTcpLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneStreamPerFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median (lowest-highest)" of a figure over the runs.
template <class Of>
std::string spread(const std::vector<Figures>& runs, Of of) {
  std::vector<double> v;
  for (const auto& f : runs) v.push_back(of(f));
  char text[96];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return text;
}

void summary() {
  const auto tls = g_results.find("tls-tcp");
  if (tls == g_results.end() || g_results.size() < 2) return;
  // Each run's ratio takes the reference run next to it: the n-th of each.
  std::printf("\n%-15s %5s %22s %22s %24s %24s %22s\n", "transfer", "runs", "MB/s", "CPU s per GB",
              "throughput / tls-tcp", "CPU per GB / tls-tcp", "sleeps per MB");
  for (const auto& [name, runs] : g_results) {
    std::vector<Figures> ratios;
    for (std::size_t i = 0; i < runs.size() && i < tls->second.size(); ++i) {
      const auto& t = tls->second[i];
      Figures r;
      r.seconds = runs[i].mb_per_s() / t.mb_per_s();
      r.cpu_seconds = runs[i].cpu_per_gb() / t.cpu_per_gb();
      ratios.push_back(r);
    }
    std::printf("%-15s %5zu %22s %22s %24s %24s %22s\n", name.c_str(), runs.size(),
                spread(runs, [](const Figures& f) { return f.mb_per_s(); }).c_str(),
                spread(runs, [](const Figures& f) { return f.cpu_per_gb(); }).c_str(),
                spread(ratios, [](const Figures& f) { return f.seconds; }).c_str(),
                spread(ratios, [](const Figures& f) { return f.cpu_seconds; }).c_str(),
                spread(runs, [](const Figures& f) { return f.sleeps_per_mb(); }).c_str());
    if (runs.front().relay_cpu_seconds > 0)
      std::printf("%-15s %5s %22s %22s   (the relay's own CPU)\n", "", "", "",
                  spread(runs, [](const Figures& f) { return f.relay_cpu_per_gb(); }).c_str());
  }
  std::printf(
      "median (lowest-highest) over the runs; %llu MiB on one stream, two processes; goals: session-direct "
      ">= 0.5x tls-tcp throughput, the plain socket >= 0.9x and <= 1.3x its CPU per GB\n",
      static_cast<unsigned long long>(g_bytes >> 20));
  // The machine may be shared: the load beside the figures says how far to trust them.
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

// A smoke run asks for a short minimum time per case; the sizes are what make this one short.
bool smoke_run(int argc, char** argv) {
  if (std::getenv("CI")) return true;
  constexpr std::string_view flag = "--benchmark_min_time=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(flag)) return std::strtod(std::string(arg.substr(flag.size())).c_str(), nullptr) < 0.5;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (smoke_run(argc, argv)) {
    g_bytes = 8ull << 20;
    g_frames = 3000;
  }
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
  summary();
  if (g_growth.ok)
    std::printf(
        "one stream per frame, %d frames (%.2f h at 30 fps): the viewer's connection grows by %.0f bytes an "
        "hour, the process by %.0f\n",
        g_frames, g_frames / (30.0 * 3600.0), g_growth.library_per_hour, g_growth.resident_per_hour);
  return 0;
}
