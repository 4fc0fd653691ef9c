#include "tw/control_plane/service.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core.hpp"
#include "credentials.hpp"
#include "http_server.hpp"
#include "tw/relay/relay.hpp"
#include "tw/test_authority/test_authority.hpp"

namespace tw::control_plane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

/// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

/// Whether a STUN server on 127.0.0.1:`port` answers a Binding request within `wait`.
bool stun_answers(std::uint16_t port, std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // Binding request: type 0x0001, length 0, the magic cookie, a transaction id.
  std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 't', 'w', '-', 'c', 'p', 'd', 's', 't', 'a', 'r', 't', '!'};
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    (void)::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      std::array<std::uint8_t, 1500> buf{};
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      answered = n >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
    }
  }
  ::close(fd);
  return answered;
}

void end_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

/// coturn in STUN-only mode on 127.0.0.1; its process id once it answers.
Result<pid_t> start_coturn(std::uint16_t port) {
  const std::string port_arg = "--listening-port=" + std::to_string(port);
  const std::vector<std::string> argv{"turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1", port_arg,
                                      "--no-cli",   "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // It ends with the service, even when the service is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return fail("coturn (turnserver) did not start");
    if (stun_answers(port, std::chrono::milliseconds(100))) return pid;
  }
  end_child(pid);
  return fail("coturn (turnserver) did not answer on 127.0.0.1:" + std::to_string(port));
}

}  // namespace

struct Service::Impl {
  ServiceConfig config;
  std::string scheme = "http";
  std::string ca_pem;
  // The core outlives the io_context, whose pending handlers call into it.
  std::unique_ptr<Core> core;
  asio::io_context io;
  std::thread thread;
  std::shared_ptr<HttpServer> server;
  tcp::endpoint endpoint;
  // The stand-in relay runs on a thread of its own, so relayed sessions do not slow signaling.
  asio::io_context relay_io;
  std::thread relay_thread;
  std::shared_ptr<relay::RelayServer> relay;
  pid_t stun_pid = -1;
  bool stopped = false;

  Result<void> start();
};

Result<void> Service::Impl::start() {
  test_authority::TestAuthority authority;
  if (config.tls || config.start_relay) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(config.host, ec);
    std::vector<std::string> names{"localhost"}, ips{"127.0.0.1"};
    if (!ec && config.host != "127.0.0.1") ips.push_back(config.host);
    if (ec && config.host != "localhost") names.push_back(config.host);
    auto made = test_authority::make_test_authority(names, ips);
    if (!made) return fail(made.error().context("test authority"));
    authority = std::move(*made);
    ca_pem = authority.ca_pem;
  }

  if (config.start_relay) {
    relay::RelayConfig rc;
    rc.cert_pem = authority.cert_pem;
    rc.key_pem = authority.key_pem;
    const std::string token = random_token(18);
    rc.tokens = {token};
    auto started = relay::RelayServer::start(relay_io.get_executor(), rc);
    if (!started) return fail(started.error().context("relay"));
    relay = std::move(*started);
    RelayInfo info{"local-1", "local", "127.0.0.1", relay->udp_endpoint().port(), relay->tcp_endpoint().port(), token};
    config.relays.insert(config.relays.begin(), std::move(info));
    relay_thread = std::thread([this] {
      auto guard = asio::make_work_guard(relay_io);
      relay_io.run();
    });
  }

  if (config.start_stun) {
    const std::uint16_t port = free_udp_port();
    if (port == 0) return fail("no free port for coturn");
    auto pid = start_coturn(port);
    if (!pid) return fail(pid.error());
    stun_pid = *pid;
    config.stun.insert(config.stun.begin(), "127.0.0.1:" + std::to_string(port));
  }

  Scheduler scheduler = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
  };
  auto made = Core::make(config, std::move(scheduler));
  if (!made) return fail(made.error());
  core = std::move(*made);

  std::shared_ptr<asio::ssl::context> tls;
  if (config.tls) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls->use_certificate_chain(asio::buffer(authority.cert_pem), ec);
    if (!ec) tls->use_private_key(asio::buffer(authority.key_pem), asio::ssl::context::pem, ec);
    if (ec) return fail("service certificate: " + ec.message());
    scheme = "https";
  }

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(config.host, ec);
  if (ec) return fail("the listening address is not an IP address: " + config.host);
  auto server_made = HttpServer::start(io, tcp::endpoint(address, config.port), tls, *core);
  if (!server_made) return fail(server_made.error());
  server = std::move(*server_made);
  endpoint = server->local_endpoint();
  thread = std::thread([this] { io.run(); });
  return {};
}

Result<std::unique_ptr<Service>> Service::start(ServiceConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  if (auto r = impl->start(); !r) {
    auto service = std::make_unique<Service>(std::move(impl));
    service->stop();
    return fail(r.error());
  }
  return std::make_unique<Service>(std::move(impl));
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { stop(); }

void Service::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->server) impl_->server->stop();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->core) impl_->core->detach_all();
  if (impl_->relay) impl_->relay->stop();
  impl_->relay_io.stop();
  if (impl_->relay_thread.joinable()) impl_->relay_thread.join();
  end_child(impl_->stun_pid);
  impl_->stun_pid = -1;
}

std::string Service::base_url() const {
  const auto& e = impl_->endpoint;
  const std::string host = e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string();
  return impl_->scheme + "://" + host + ":" + std::to_string(e.port());
}

std::string Service::ca_pem() const { return impl_->ca_pem; }
const std::vector<AccountSeed>& Service::accounts() const { return impl_->core->accounts(); }
std::vector<RelayInfo> Service::relays() const { return impl_->core->relays(); }
std::vector<std::string> Service::stun() const { return impl_->core->stun(); }
void Service::add_http_fault(HttpFault fault) { impl_->core->add_http_fault(std::move(fault)); }
void Service::add_message_fault(MessageFault fault) { impl_->core->add_message_fault(std::move(fault)); }
void Service::clear_faults() { impl_->core->clear_faults(); }
void Service::rotate_keys() { impl_->core->rotate_keys(); }
Result<void> Service::end_session(std::string_view session_id, std::string_view reason, std::string_view to) {
  return impl_->core->end_session(session_id, reason, to);
}
void Service::set_relays(std::optional<std::vector<RelayInfo>> relays) { impl_->core->set_relays(std::move(relays)); }
void Service::advance_clock(std::chrono::seconds by) { impl_->core->advance_clock(by); }
std::int64_t Service::unix_now() const { return impl_->core->unix_now(); }
std::optional<DeviceView> Service::device(std::string_view id) const { return impl_->core->device(id); }
std::optional<SessionView> Service::session(std::string_view id) const { return impl_->core->session(id); }

}  // namespace tw::control_plane
