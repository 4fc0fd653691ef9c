// The host's video sender over real QUIC on loopback, against a viewer whose acknowledgements the
// host can be made deaf to: frames then stay in flight for as long as the test wants.

#include "host/internal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tw/crypto/ed25519.hpp"
#include "tw/session/protocol/video.hpp"
#include "tw/transport/testing/quic_pair.hpp"
#include "tw/transport/udp_packet_socket.hpp"

namespace tw::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::testing::run;

/// A UDP socket that can stop hearing its peer while still sending to it.
class DeafSocket final : public transport::PacketSocket {
public:
  explicit DeafSocket(std::shared_ptr<transport::UdpPacketSocket> inner) : inner_(std::move(inner)) {}

  bool deaf = false;

  bool try_send(std::span<const std::uint8_t> datagram) override { return inner_->try_send(datagram); }
  std::size_t try_send_batch(std::span<const std::uint8_t> data, std::size_t segment) override {
    return inner_->try_send_batch(data, segment);
  }
  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto got = inner_->try_recv(buffer);
      if (!deaf || !got || !*got) return got;
    }
  }
  asio::awaitable<void> wait_readable() override { return inner_->wait_readable(); }
  asio::awaitable<void> wait_writable() override { return inner_->wait_writable(); }
  Result<asio::ip::udp::endpoint> local_addr() const override { return inner_->local_addr(); }

private:
  std::shared_ptr<transport::UdpPacketSocket> inner_;
};

/// The predicate is taken by reference: GCC 12 miscopies closures into coroutine frames.
template <class F>
asio::awaitable<bool> eventually(const F& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

constexpr std::uint32_t kPayload = 100;

VideoPacket packet(std::uint64_t seq, bool keyframe) {
  VideoPacket p;
  p.payload.assign(kPayload, static_cast<std::uint8_t>(seq));
  p.enqueued = std::chrono::steady_clock::now();
  p.header.seq = seq;
  p.header.length = kPayload;
  p.header.width = 64;
  p.header.height = 48;
  p.header.keyframe = keyframe;
  return p;
}

/// Takes the next frame stream and reads it whole; the frame's number.
asio::awaitable<std::optional<std::uint64_t>> next_frame(transport::Connection& viewer) {
  auto stream = co_await viewer.accept_uni();
  if (!stream) co_return std::nullopt;
  std::array<std::uint8_t, kVideoHeaderSize> head;
  const bool head_ok = static_cast<bool>(co_await (*stream)->read_exact(head));
  if (!head_ok) co_return std::nullopt;
  auto header = parse_video_header(head);
  if (!header) co_return std::nullopt;
  auto payload = co_await (*stream)->read_to_end(header->length);
  if (!payload || payload->size() != header->length) co_return std::nullopt;
  co_return header->seq;
}

TEST(HostVideoSender, KeepsEightFramesInFlightSendsTheNewestAndResumesAtAKeyframe) {
  asio::io_context io;
  const auto host_key = transport::testing::key_from(1);
  const auto viewer_key = transport::testing::key_from(2);
  auto host_udp = transport::testing::loopback_socket(io);
  auto viewer_udp = transport::testing::loopback_socket(io);
  host_udp->set_peer(*viewer_udp->local_addr());
  viewer_udp->set_peer(*host_udp->local_addr());
  auto host_socket = std::make_shared<DeafSocket>(host_udp);
  auto host_end = transport::QuicEndpoint::create(io.get_executor(), host_socket,
                                                  *transport::server_tls_config(host_key, viewer_key.public_key()));
  auto viewer_end = transport::QuicEndpoint::create(io.get_executor(), viewer_udp,
                                                    *transport::client_tls_config(viewer_key, host_key.public_key()));
  ASSERT_TRUE(host_end && viewer_end);
  transport::testing::Pair pair{{}, host_udp, viewer_udp, *host_end, *viewer_end};

  run(io, [&]() -> asio::awaitable<void> {
    auto conns = co_await transport::testing::connect(pair);
    auto host = conns.first;
    auto viewer = conns.second;
    CO_ASSERT(host && viewer);

    // Room for one packet: a send that fits tells that the sender has taken the one before.
    auto tx_rx = async::make_channel<VideoPacket>(1);
    auto frames = std::move(std::get<0>(tx_rx));
    auto control = std::make_shared<CaptureControl>();
    control->keyframe_requested = false;
    auto tasks = std::make_shared<async::TaskGroup>(co_await asio::this_coro::executor);
    tasks->spawn(detail::video_sender(std::move(std::get<1>(tx_rx)), host, control, tasks));

    // Acknowledgements are lost: each frame stays in flight once the viewer has it whole.
    host_socket->deaf = true;
    for (std::uint64_t seq = 1; seq <= 8; ++seq) {
      (void)frames.try_send(packet(seq, seq == 1));
      auto got = co_await next_frame(*viewer);
      EXPECT_EQ(got, seq);
    }
    EXPECT_EQ(control->delivered_bytes.load(), 0u) << "bytes count once the viewer acknowledged them";

    // A ninth frame waits for one of the eight to be acknowledged, and a tenth arrives meanwhile.
    (void)frames.try_send(packet(9, false));
    const auto tenth_queued = [&] { return frames.try_send(packet(10, false)) == async::TrySend::sent; };
    {
      const bool awaited = co_await eventually(tenth_queued);
      CO_ASSERT(awaited);
    }
    host_socket->deaf = false;
    const auto all_delivered = [&] { return control->delivered_bytes.load() == 8 * (kPayload + kVideoHeaderSize); };
    {
      const bool awaited = co_await eventually(all_delivered);
      EXPECT_TRUE(awaited) << control->delivered_bytes.load();
    }
    // Nine was passed over for ten, which is no keyframe: both are dropped and one is asked for.
    const auto two_dropped = [&] { return control->dropped_frames.load() == 2; };
    {
      const bool awaited = co_await eventually(two_dropped);
      EXPECT_TRUE(awaited) << control->dropped_frames.load();
    }
    EXPECT_TRUE(control->keyframe_requested.load());

    // Nothing goes until the keyframe.
    (void)frames.try_send(packet(11, false));
    const auto three_dropped = [&] { return control->dropped_frames.load() == 3; };
    {
      const bool awaited = co_await eventually(three_dropped);
      EXPECT_TRUE(awaited) << control->dropped_frames.load();
    }
    for (std::uint64_t seq : {12, 13}) {
      (void)frames.try_send(packet(seq, seq == 12));
      auto got = co_await next_frame(*viewer);
      EXPECT_EQ(got, seq);
    }
    const auto ten_delivered = [&] { return control->delivered_bytes.load() == 10 * (kPayload + kVideoHeaderSize); };
    {
      const bool awaited = co_await eventually(ten_delivered);
      EXPECT_TRUE(awaited) << control->delivered_bytes.load();
    }
    EXPECT_EQ(control->dropped_frames.load(), 3u);

    frames.reset();  // the sender returns once its channel has ended
    const auto ended = [&] { return tasks->size() == 0; };
    {
      const bool awaited = co_await eventually(ended);
      EXPECT_TRUE(awaited);
    }
    viewer->close(0, "done");
  });
}

}  // namespace
}  // namespace tw::session
