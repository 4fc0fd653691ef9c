#include "tw/transport/relay_target.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "relay_tls.hpp"
#include "tw/nat/stun.hpp"

namespace tw::transport {

namespace asio = boost::asio;

namespace {
// Public roots compiled in besides the system's store (PEM); the system store of a Debian
// machine (ca-certificates) holds the usual public roots, so nothing is added here yet.
constexpr const char* kBuiltinRootsPem = "";

std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "tls error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<void> add_roots(asio::ssl::context& ctx, const std::string& pem) {
  if (pem.empty()) return {};
  boost::system::error_code ec;
  ctx.add_certificate_authority(asio::buffer(pem), ec);
  if (ec) return fail("bad root certificates: " + ec.message());
  return {};
}
}  // namespace

RelayTlsConfig::RelayTlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayTlsConfig::~RelayTlsConfig() = default;

Result<std::shared_ptr<const RelayTlsConfig>> RelayTlsConfig::make(const std::string& extra_roots_pem) {
  auto impl = std::make_unique<Impl>();
  auto& ctx = impl->context;
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);  // a machine without a readable store still has the others
  if (auto r = add_roots(ctx, kBuiltinRootsPem); !r) return fail(r.error());
  if (auto r = add_roots(ctx, extra_roots_pem); !r) return fail(r.error());
  ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return fail(ssl_error_text());
  return std::make_shared<const RelayTlsConfig>(std::move(impl));
}

std::optional<RelayTarget> relay_target_from_info(const RelayInfo& info, const RelayTargetOptions& options) {
  const auto udp = nat::resolve_ipv4(info.host, info.udp_port);
  if (!udp) return std::nullopt;
  RelayTarget target;
  target.udp = *udp;
  target.token.assign(info.token.begin(), info.token.end());
  if (info.tcp_port != 0) {
    if (const auto tcp = nat::resolve_ipv4(info.host, info.tcp_port)) {
      if (auto tls = RelayTlsConfig::make(options.extra_roots_pem)) {
        target.tcp = TcpRelayTarget{info.host, asio::ip::tcp::endpoint(tcp->address(), tcp->port()), *tls};
      }
    }
  }
  return target;
}

std::vector<RelayTarget> build_relay_targets(std::span<const RelayInfo> relays, const RelayTargetOptions& options) {
  std::vector<RelayTarget> out;
  for (const auto& info : relays) {
    if (auto t = relay_target_from_info(info, options)) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace tw::transport
