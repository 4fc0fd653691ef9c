// Datagrams from the network at a host's QUIC endpoint: each input is split into datagrams (a
// two-byte length before each) and handed to a listening endpoint, which must drop what it cannot
// use without failing.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>

#include "tw/transport/quic.hpp"

namespace {

namespace asio = boost::asio;

class FeedSocket final : public tw::transport::PacketSocket {
public:
  explicit FeedSocket(asio::io_context& ioc) : idle_(ioc, asio::steady_timer::time_point::max()) {}
  std::deque<std::vector<std::uint8_t>> incoming;
  bool try_send(std::span<const std::uint8_t>) override { return true; }
  tw::Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) override {
    if (incoming.empty()) return std::optional<std::size_t>{};
    auto d = std::move(incoming.front());
    incoming.pop_front();
    const std::size_t n = std::min(buffer.size(), d.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return std::optional<std::size_t>{n};
  }
  // Completes while datagrams wait; otherwise never, until the endpoint cancels it.
  asio::awaitable<void> wait_readable() override {
    if (!incoming.empty()) co_return;
    auto idle = idle_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(idle);
  }
  asio::awaitable<void> wait_writable() override { co_return; }
  tw::Result<asio::ip::udp::endpoint> local_addr() const override {
    return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433);
  }

private:
  asio::steady_timer idle_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto host = tw::crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{1});
  static const auto viewer = tw::crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{2});
  static const auto tls = tw::transport::server_tls_config(host, viewer.public_key());
  if (!tls) return 0;

  asio::io_context ioc;
  auto socket = std::make_shared<FeedSocket>(ioc);
  for (std::size_t off = 0; off + 2 <= size;) {
    const std::size_t len = std::min<std::size_t>(size - off - 2, data[off] << 8 | data[off + 1]);
    socket->incoming.emplace_back(data + off + 2, data + off + 2 + len);
    off += 2 + len;
  }
  auto endpoint = tw::transport::QuicEndpoint::create(ioc.get_executor(), socket, *tls, tw::transport::quic_transport_config(),
                                                      [](std::string_view) {});
  if (!endpoint) return 0;
  // The read loop drains the feed at once; then the endpoint closes and every timer is dropped.
  for (int i = 0; i < 64 && !socket->incoming.empty(); ++i) ioc.poll();
  ioc.poll();
  (*endpoint)->close();
  endpoint->reset();
  ioc.poll();
  return 0;
}
