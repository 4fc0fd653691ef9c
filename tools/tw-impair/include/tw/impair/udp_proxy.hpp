#pragma once
/// A user-space UDP impairment proxy: forwards datagrams between a client and a target with
/// chosen delay, jitter, loss, reordering and rate in each direction. Tests put it between two
/// peers (as the peer's address, a candidate or a relay) where the kernel offers no netem.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tw/common/result.hpp"

namespace tw::impair {

/// What happens to the datagrams of one direction.
struct Impairment {
  std::chrono::microseconds delay{0};
  /// Each datagram's delay varies uniformly by up to this much either way (never below zero).
  std::chrono::microseconds jitter{0};
  /// Fraction of datagrams dropped, 0 to 1.
  double loss = 0;
  /// Fraction of datagrams held back by `reorder_extra`, so later ones overtake them.
  double reorder = 0;
  std::chrono::microseconds reorder_extra{5'000};
  /// Bits per second; 0 is unlimited. Datagrams queue behind each other at this rate.
  std::uint64_t rate = 0;
  /// Datagrams that would wait longer than this in the rate queue are dropped.
  std::chrono::microseconds queue_limit{200'000};
};

struct ProxyOptions {
  /// Where clients send; port 0 picks one.
  boost::asio::ip::udp::endpoint listen;
  /// Where the proxy forwards to.
  boost::asio::ip::udp::endpoint target;
  Impairment to_target;
  Impairment to_client;
  std::uint64_t seed = 1;
};

struct DirectionCounters {
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t forwarded = 0;
};

/// Runs on the given executor until stopped or destroyed. The first sender to the listening
/// address is the client; answers from the target go back to the latest client address.
class UdpProxy {
public:
  static Result<std::unique_ptr<UdpProxy>> start(boost::asio::any_io_executor executor, ProxyOptions options);
  ~UdpProxy();
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  /// The address clients send to.
  boost::asio::ip::udp::endpoint listen_address() const;
  /// The proxy's own address towards the target (what the target sees as its peer).
  boost::asio::ip::udp::endpoint target_side_address() const;
  /// What each direction has seen so far; callable from any thread.
  DirectionCounters to_target() const;
  DirectionCounters to_client() const;
  void stop();

  struct Impl;
  explicit UdpProxy(std::shared_ptr<Impl> impl);

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw::impair
