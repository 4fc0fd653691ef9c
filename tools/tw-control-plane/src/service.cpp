/*
 * Runs the control plane: an HTTP or HTTPS server in front of the core on one io_context thread,
 * plus, when the config asks for them, a local relay on a second thread and a STUN server.
 * Impl::start() brings the relay and STUN server up first, because their addresses go into the
 * config the core is made from, and starts the service thread last. A failed start is torn down by
 * the same stop() as a normal shutdown, so stop() must cope with a half-built Impl. Once started,
 * most public methods forward straight to the core.
 */
#include "tw/control_plane/service.hpp"

#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core.hpp"
#include "credentials.hpp"
#include "http_server.hpp"
#include "tw/control_plane/stun_server.hpp"
#include "tw/relay/relay.hpp"
#include "tw/test_authority/test_authority.hpp"

namespace tw::control_plane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Members are destroyed in reverse order, so each server goes before its io_context. Both threads
// must be joined by then, since destroying a joinable std::thread terminates the process.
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
  std::optional<StunServer> stun;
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
    // The ports are read from the running relay, as rc sets none, and the token is the one the
    // relay was started with.
    RelayInfo info{"local-1", "local", "127.0.0.1", relay->udp_endpoint().port(), relay->tcp_endpoint().port(), token};
    config.relays.insert(config.relays.begin(), std::move(info));
    relay_thread = std::thread([this] {
      // Without the guard, run() would return as soon as the relay had nothing pending; stop()
      // ends it through relay_io.stop().
      auto guard = asio::make_work_guard(relay_io);
      relay_io.run();
    });
  }

  if (config.start_stun) {
    // This blocks until coturn answers, for roughly 8 seconds per port over up to four ports. The
    // child is killed when the thread that called start() exits, so that thread must live as long
    // as STUN is needed.
    auto started = StunServer::start();
    if (!started) return fail(started.error());
    stun = std::move(*started);
    config.stun.insert(config.stun.begin(), "127.0.0.1:" + std::to_string(stun->port()));
  }

  Scheduler scheduler = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    // The handler holds the timer's own shared_ptr, otherwise the timer would be destroyed on
    // return and its wait cancelled. fn runs on the io thread.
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
    // The key is loaded only if the chain was accepted, so ec keeps the first error.
    if (!ec) tls->use_private_key(asio::buffer(authority.key_pem), asio::ssl::context::pem, ec);
    if (ec) return fail("service certificate: " + ec.message());
    scheme = "https";
  }

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(config.host, ec);
  // Names are not resolved, so even "localhost" ends here.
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
    // The relay thread may already be running, for example when the listening address is rejected,
    // and has to be joined.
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
  // After the join no handler can attach another sink, and the core, which outlives io, must not
  // keep sinks past it.
  if (impl_->core) impl_->core->detach_all();
  if (impl_->relay) impl_->relay->stop();
  impl_->relay_io.stop();
  if (impl_->relay_thread.joinable()) impl_->relay_thread.join();
  impl_->stun.reset();
}

std::string Service::base_url() const {
  const auto& e = impl_->endpoint;
  const std::string host = e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string();
  return impl_->scheme + "://" + host + ":" + std::to_string(e.port());
}

std::string Service::ca_pem() const { return impl_->ca_pem; }
// start() returns a Service only after the core is made, so these calls need no null check.
const std::vector<AccountSeed>& Service::accounts() const { return impl_->core->accounts(); }
std::vector<RelayInfo> Service::relays() const { return impl_->core->relays(); }
std::vector<std::string> Service::stun() const { return impl_->core->stun(); }
void Service::add_http_fault(HttpFault fault) { impl_->core->add_http_fault(std::move(fault)); }
void Service::add_message_fault(MessageFault fault) { impl_->core->add_message_fault(std::move(fault)); }
void Service::clear_faults() { impl_->core->clear_faults(); }
void Service::release_held() { impl_->core->release_held(); }
void Service::rotate_keys() { impl_->core->rotate_keys(); }
Result<void> Service::end_session(std::string_view session_id, std::string_view reason, std::string_view to) {
  return impl_->core->end_session(session_id, reason, to);
}
void Service::set_relays(std::optional<std::vector<RelayInfo>> relays) { impl_->core->set_relays(std::move(relays)); }
void Service::advance_clock(std::chrono::seconds by) { impl_->core->advance_clock(by); }
void Service::hold_clock() { impl_->core->hold_clock(); }
std::int64_t Service::unix_now() const { return impl_->core->unix_now(); }
std::optional<DeviceView> Service::device(std::string_view id) const { return impl_->core->device(id); }
std::optional<SessionView> Service::session(std::string_view id) const { return impl_->core->session(id); }
HeldCounts Service::held() const { return impl_->core->held(); }

}  // namespace tw::control_plane
