// tw-cpd: the stand-in control-plane service for development and tests. Prints what it made, one
// item a line, and last "address URL" once it serves; runs until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tw/common/broken_pipes.hpp"
#include "tw/common/encoding.hpp"
#include "tw/control_plane/service.hpp"

namespace {

using tw::control_plane::AccountSeed;
using tw::control_plane::ServiceConfig;

// The defaults in brackets are written by hand. The port's is set in parse, the others are left to
// ServiceConfig, so a changed default has to be changed here too.
constexpr std::string_view kUsage = R"(usage: tw-cpd [options]
  --host ADDR              listening address (127.0.0.1)
  --port N                 listening port (8470; 0 picks a free one)
  --tls                    https and wss with a certificate from a test authority made at start
  --ca-out FILE            writes the test authority's certificate (PEM) to FILE
  --account EMAIL:PASSWORD an account (repeatable)
  --accounts FILE          accounts from a JSON file: {"accounts":[{"email","password"...}]}
  --start-relay            starts a stand-in relay on 127.0.0.1 and lists it first
  --relay ID,REGION,HOST,UDP,TCP,TOKEN   lists a relay (repeatable; TCP 0 for none)
  --start-stun             starts coturn as a STUN server on 127.0.0.1 and lists it first
  --stun HOST:PORT         lists a STUN server (repeatable)
  --release-key FILE       signs update offers with the Ed25519 seed in FILE (base64url, 32 bytes)
  --release-label TEXT     the label in front of the signed update text
  --offer-version V --offer-url URL --offer-sha256 HEX --offer-size N
                           the release offered to older clients
  --request-ttl S          seconds a session request waits for the host (35)
  --access-ttl S           seconds an access token lives (900)
  --session-rate N         session requests a device may make a minute (20; 0: no limit)
  --test-hooks             serves the test hooks under /test/
)";

// Returns the bytes unchanged, and none when the file cannot be opened. An empty file gives an
// empty string, not none.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Accepts the text only if all of it is a number that fits T. "80x" fails because parsing stops
// before the x, and so do an empty text, a leading space or plus sign, and a minus sign for an
// unsigned T.
template <class T>
bool parse_number(const std::string& text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Keeps empty parts, so the count of parts is the count of separators plus one: "a,,b" gives a, an
// empty part and b, and an empty text gives one empty part. For the last part the length passed to
// substr is far too large, and substr cuts it at the end of the text.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The path in ca_out is not passed to the service: main writes that file itself after the start.
struct Options {
  ServiceConfig config;
  std::string ca_out;
};

// Goes through the arguments from left to right and stops at the first error. Repeatable options
// append; for the others the last one wins. What depends on several options, such as an offer and
// its key, is checked after the loop, so their order does not matter.
tw::Result<Options> parse(int argc, char** argv) {
  Options o;
  o.config.port = 8470;
  tw::control_plane::UpdateOfferSpec offer;
  bool has_offer = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on to the next argument, so a branch may call it only once. It takes whatever comes
    // next, even another option: "--host --tls" makes the host "--tls".
    auto value = [&]() -> tw::Result<std::string> {
      if (i + 1 >= argc) return tw::fail(arg + " needs a value");
      return std::string(argv[++i]);
    };
    // A template, so the number is parsed as the type of the field it goes to, and one too large
    // for that field is an error, not cut short.
    auto number = [&]<class T>(T& out) -> tw::Result<void> {
      auto v = value();
      if (!v) return tw::fail(v.error());
      if (!parse_number(*v, out)) return tw::fail(arg + ": not a number: " + *v);
      return {};
    };
    tw::Result<void> r;
    if (arg == "--host") {
      auto v = value();
      if (v) o.config.host = *v;
      else r = tw::fail(v.error());
    } else if (arg == "--port") {
      r = number(o.config.port);
    } else if (arg == "--tls") {
      o.config.tls = true;
    } else if (arg == "--ca-out") {
      auto v = value();
      if (v) o.ca_out = *v;
      else r = tw::fail(v.error());
    } else if (arg == "--account") {
      auto v = value();
      // Splits at the first colon, so a password may contain more of them: "me:x:y" gives the
      // password "x:y".
      const auto colon = v ? v->find(':') : std::string::npos;
      if (!v || colon == std::string::npos) {
        r = tw::fail("--account takes EMAIL:PASSWORD");
      } else {
        AccountSeed seed;
        seed.email = v->substr(0, colon);
        seed.password = v->substr(colon + 1);
        o.config.accounts.push_back(std::move(seed));
      }
    } else if (arg == "--accounts") {
      auto v = value();
      auto text = v ? read_file(*v) : std::nullopt;
      if (!text) {
        r = tw::fail("--accounts: cannot read the file");
      } else {
        auto accounts = tw::control_plane::read_accounts_file(*text);
        if (!accounts) r = tw::fail(accounts.error().context("--accounts"));
        else o.config.accounts.insert(o.config.accounts.end(), accounts->begin(), accounts->end());
      }
    } else if (arg == "--start-relay") {
      o.config.start_relay = true;
    } else if (arg == "--relay") {
      auto v = value();
      const auto parts = v ? split(*v, ',') : std::vector<std::string>{};
      tw::control_plane::RelayInfo relay;
      // The count is tested first, which keeps parts[3] and parts[4] in range. A missing value
      // leaves no parts and fails here too, as does a token with a comma in it, which makes seven.
      if (parts.size() != 6 || !parse_number(parts[3], relay.udp_port) || !parse_number(parts[4], relay.tcp_port)) {
        r = tw::fail("--relay takes ID,REGION,HOST,UDP,TCP,TOKEN");
      } else {
        relay.id = parts[0];
        relay.region = parts[1];
        relay.host = parts[2];
        relay.token = parts[5];
        o.config.relays.push_back(std::move(relay));
      }
    } else if (arg == "--start-stun") {
      o.config.start_stun = true;
    } else if (arg == "--stun") {
      auto v = value();
      if (v) o.config.stun.push_back(*v);
      else r = tw::fail(v.error());
    } else if (arg == "--release-key") {
      auto v = value();
      auto text = v ? read_file(*v) : std::nullopt;
      while (text && !text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
      // The loop above has taken off trailing white space, such as the line end an editor adds,
      // which is not part of the base64url alphabet.
      auto seed = text ? tw::common::base64url_decode(*text) : std::nullopt;
      // The length must be checked before the span below is built: its size is fixed at 32, and
      // the pointer alone cannot vouch for it.
      if (!seed || seed->size() != 32) {
        r = tw::fail("--release-key: the file must hold a 32-byte seed in base64url");
      } else {
        o.config.release_key = tw::crypto::SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
      }
    } else if (arg == "--release-label") {
      auto v = value();
      if (v) o.config.release_label = *v;
      else r = tw::fail(v.error());
    } else if (arg == "--offer-version" || arg == "--offer-url" || arg == "--offer-sha256") {
      auto v = value();
      if (!v) r = tw::fail(v.error());
      else (arg == "--offer-version" ? offer.version : arg == "--offer-url" ? offer.url : offer.sha256) = *v;
      // Set by any one of the offer options, so that an incomplete offer is reported after the
      // loop instead of being left out silently.
      has_offer = true;
    } else if (arg == "--offer-size") {
      r = number(offer.size_bytes);
      has_offer = true;
    } else if (arg == "--request-ttl" || arg == "--access-ttl") {
      std::int64_t s = 0;
      r = number(s);
      // A failed parse keeps its own message. The assignment below runs even after an error, but
      // the options are then discarded at the end of this round.
      if (r && s <= 0) r = tw::fail(arg + " must be positive");
      (arg == "--request-ttl" ? o.config.request_ttl : o.config.access_ttl) = std::chrono::seconds(s);
    } else if (arg == "--session-rate") {
      r = number(o.config.session_requests_per_minute);
    } else if (arg == "--test-hooks") {
      o.config.test_hooks = true;
    } else {
      r = tw::fail("unknown option " + arg);
    }
    if (!r) return tw::fail(r.error());
  }
  if (has_offer) {
    // A size of 0 counts as not given, so giving it explicitly is refused as well.
    if (offer.version.empty() || offer.url.empty() || offer.sha256.empty() || offer.size_bytes == 0) {
      return tw::fail("an offer needs --offer-version, --offer-url, --offer-sha256 and --offer-size");
    }
    if (!o.config.release_key) return tw::fail("an offer needs --release-key");
    o.config.offer = std::move(offer);
  }
  return o;
}

}  // namespace

// Exits with 2 for wrong arguments, 1 when the service cannot start or the certificate cannot be
// written, and 0 after a signal has stopped it.
int main(int argc, char** argv) {
  tw::common::survive_broken_pipes();
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "tw-cpd: " << options.error().text() << "\n" << kUsage;
    return 2;
  }
  // Signals are taken by sigwait below, so no thread the service starts may receive them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the service starts, because a new thread inherits the mask of the thread that
  // creates it. sigwait also needs the signals blocked, or their default action would end the
  // process first.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // This and the public key are taken now because the configuration is moved into the service
  // below.
  const bool made_account = options->config.accounts.empty();
  std::optional<tw::crypto::Ed25519PublicKey> release_public;
  if (options->config.release_key) release_public = options->config.release_key->public_key();
  auto service = tw::control_plane::Service::start(std::move(options->config));
  if (!service) {
    std::cerr << "tw-cpd: " << service.error().text() << '\n';
    return 1;
  }
  auto& s = **service;
  if (made_account) {
    const auto& dev = s.accounts().front();
    std::cout << "account " << dev.email << " " << dev.password << '\n';
  }
  if (!options->ca_out.empty() && !s.ca_pem().empty()) {
    std::ofstream out(options->ca_out, std::ios::binary | std::ios::trunc);
    out << s.ca_pem();
    if (!out) {
      std::cerr << "tw-cpd: cannot write " << options->ca_out << '\n';
      return 1;
    }
    std::cout << "ca " << options->ca_out << '\n';
  }
  for (const auto& r : s.relays()) {
    std::cout << "relay " << r.id << " " << r.host << " udp " << r.udp_port << " tcp " << r.tcp_port << '\n';
  }
  for (const auto& stun : s.stun()) std::cout << "stun " << stun << '\n';
  if (release_public) std::cout << "release-key " << tw::common::base64url_encode(*release_public) << '\n';
  // endl flushes the lines before it as well. When the output is a pipe they could otherwise stay
  // in the buffer, and a program waiting for the address would wait in vain.
  std::cout << "address " << s.base_url() << std::endl;

  int received = 0;
  // The main thread sleeps here while the service runs. Either signal leads to the same orderly
  // stop, so its number is not looked at.
  sigwait(&signals, &received);
  s.stop();
  return 0;
}
