// A peer's candidate list as the candidate exchange takes it: the body of its "peer.candidates"
// (the JSON text the envelope carries) read as a `Candidates` record, its texts read as socket
// addresses, and the addresses handed to a session's path manager. The first byte picks the
// session socket's family; the rest is the body. Properties every input keeps:
//   - an address read from a text is written back as a text that reads as the same address;
//   - the path manager keeps, in order, the distinct addresses of its socket's family, at most
//     `kMaxDirectPaths` of them, and a second hand-over of the same list changes nothing.
// The path manager's task never runs here, so nothing is sent to the addresses a list names.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "paths/candidate_text.hpp"
#include "tw/engine/session_records.hpp"
#include "tw/transport/path.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tw::transport::PathManager;
  static const auto key = std::make_shared<const tw::crypto::SigningKey>(
      tw::crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{3}));
  if (size < 1) return 0;
  const bool v6 = data[0] & 1;
  const auto body =
      tw::engine::deserialize_candidates(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!body) return 0;
  const auto addresses = tw::engine::parse_candidates(body->candidates);
  for (const auto& a : addresses) check(tw::engine::parse_candidate(tw::engine::candidate_text(a)) == a);

  asio::io_context io;
  boost::system::error_code ec;
  udp::socket socket(io);
  const udp::endpoint local(v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) return 0;
  tw::transport::PathOptions options;
  options.identity = key;
  options.peer_key = key->public_key();
  const auto manager = PathManager::create(std::move(socket), options);
  manager->add_remote_candidates(addresses);
  const auto kept = manager->remote_candidates();

  std::vector<udp::endpoint> expected;
  for (const auto& a : addresses) {
    if (expected.size() == PathManager::kMaxDirectPaths) break;
    if (a.address().is_v6() == v6 && std::find(expected.begin(), expected.end(), a) == expected.end()) {
      expected.push_back(a);
    }
  }
  check(kept == expected);
  manager->add_remote_candidates(addresses);
  check(manager->remote_candidates() == kept);
  manager->stop();
  return 0;
}
