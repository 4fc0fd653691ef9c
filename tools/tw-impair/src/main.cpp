// tw-impaird: forwards UDP between a client and a target with chosen impairments.
//   tw-impaird --listen 127.0.0.1:9000 --target 127.0.0.1:4433 [--delay-ms N] [--jitter-ms N]
//             [--loss F] [--reorder F] [--rate-mbit N] [--seed N]
// The same impairment applies in both directions; the program runs until interrupted.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "tw/common/broken_pipes.hpp"
#include "tw/common/endpoint_text.hpp"
#include "tw/impair/udp_proxy.hpp"

namespace {

namespace asio = boost::asio;

// Turns pairs of flags and values into one `Impairment`, runs a `UdpProxy` on an io_context until
// SIGINT or SIGTERM, then prints what each direction forwarded and dropped. The exit status is 2
// for a command line it cannot use, 1 if the proxy does not start and 0 after a signal.
int usage() {
  std::cerr << "usage: tw-impaird --listen ADDR:PORT --target ADDR:PORT [--delay-ms N] [--jitter-ms N] [--loss F]"
               " [--reorder F] [--rate-mbit N] [--seed N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tw::common::survive_broken_pipes();
  tw::impair::ProxyOptions options;
  tw::impair::Impairment imp;
  bool have_listen = false, have_target = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    try {
      if (key == "--listen" || key == "--target") {
        auto ep = tw::common::parse_endpoint<asio::ip::udp::endpoint>(value);
        if (!ep) return usage();
        (key == "--listen" ? options.listen : options.target) = *ep;
        (key == "--listen" ? have_listen : have_target) = true;
      } else if (key == "--delay-ms") {
        // Scaled before the cast so that fractions survive: 0.5 becomes 500 microseconds.
        imp.delay = std::chrono::microseconds(static_cast<std::int64_t>(std::stod(value) * 1000));
      } else if (key == "--jitter-ms") {
        imp.jitter = std::chrono::microseconds(static_cast<std::int64_t>(std::stod(value) * 1000));
      } else if (key == "--loss") {
        imp.loss = std::stod(value);
      } else if (key == "--reorder") {
        imp.reorder = std::stod(value);
      } else if (key == "--rate-mbit") {
        imp.rate = static_cast<std::uint64_t>(std::stod(value) * 1e6);
      } else if (key == "--seed") {
        options.seed = std::stoull(value);
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      // `std::stod` and `std::stoull` throw when the text holds no number or one out of range.
      return usage();
    }
  }
  if (!have_listen || !have_target) return usage();
  // Each direction gets the full values, so a delay of 20 ms adds 40 ms to a round trip.
  options.to_target = options.to_client = imp;

  // Declared before the proxy and therefore destroyed after it, since the proxy runs on its
  // executor.
  asio::io_context ioc;
  auto proxy = tw::impair::UdpProxy::start(ioc.get_executor(), options);
  if (!proxy) {
    std::cerr << proxy.error().text() << '\n';
    return 1;
  }
  // Asks the proxy for its address because port 0 in the options lets it pick one. `std::endl`
  // flushes, so a waiting script sees the line while the program runs.
  std::cout << "listening on " << (*proxy)->listen_address() << ", forwarding to " << options.target << std::endl;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*proxy)->stop();
    ioc.stop();
  });
  ioc.run();
  // Read once `run` has returned and while the proxy still exists.
  const auto up = (*proxy)->to_target(), down = (*proxy)->to_client();
  std::cout << "to target: " << up.forwarded << " forwarded, " << up.dropped
            << " dropped; to client: " << down.forwarded << " forwarded, " << down.dropped << " dropped\n";
  return 0;
}
