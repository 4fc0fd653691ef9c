// tw-relayd: a stand-in relay for development and tests.
//   tw-relayd [--udp ADDR:PORT] [--tcp ADDR:PORT --cert FILE --key FILE] [--token TEXT]...
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "tw/common/broken_pipes.hpp"
#include "tw/common/endpoint_text.hpp"
#include "tw/relay/relay.hpp"

namespace {

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes to out only on success, so a failed parse leaves the default endpoint in place.
template <class Endpoint>
bool parse_endpoint(const std::string& text, Endpoint& out) {
  auto e = tw::common::parse_endpoint<Endpoint>(text);
  if (e) out = *e;
  return e.has_value();
}

// Returns 2 so that a bad command line can be told from a failed start, which exits with 1.
int usage() {
  std::cerr << "usage: tw-relayd [--udp ADDR:PORT] [--tcp ADDR:PORT --cert FILE --key FILE] [--token TEXT]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tw::common::survive_broken_pipes();
  tw::relay::RelayConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so a last argument standing alone is an error. A repeated --token
    // adds to the list, while the other options overwrite.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--udp") {
      if (!parse_endpoint(value, config.udp)) return usage();
    } else if (arg == "--tcp") {
      if (!parse_endpoint(value, config.tcp)) return usage();
    } else if (arg == "--cert") {
      config.cert_pem = read_file(value);
    } else if (arg == "--key") {
      config.key_pem = read_file(value);
    } else if (arg == "--token") {
      config.tokens.push_back(value);
    } else {
      return usage();
    }
  }
  boost::asio::io_context io;
  auto server = tw::relay::RelayServer::start(io.get_executor(), config);
  if (!server) {
    std::cerr << "tw-relayd: " << server.error().text() << '\n';
    return 1;
  }
  // Prints the bound addresses, not the requested ones: with port 0 the system chooses the port,
  // and a parent process can read it here.
  std::cout << "udp " << (*server)->udp_endpoint() << '\n';
  if ((*server)->tcp_endpoint().port() != 0) std::cout << "tcp " << (*server)->tcp_endpoint() << '\n';
  std::cout.flush();
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Closing the sockets and cancelling the sweep timer lets the loops finish, after which run()
  // has no work left and returns.
  signals.async_wait([&](boost::system::error_code, int) { (*server)->stop(); });
  io.run();
  return 0;
}
