// Viewer and host in two network namespaces joined by a local link and by a router namespace that
// also runs two relays: the LAN path first, the public direct path when the LAN link goes down, the
// relay when the router stops forwarding, and failover when the current relay falls silent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "live_peers.hpp"
#include "tw/nat/candidates.hpp"
#include "tw/relay/relay.hpp"

// Builds a small network out of kernel namespaces and veth links with the `ip` tool, then walks
// two live path managers through it by breaking one route at a time. Sockets are opened on
// short-lived threads inside a namespace and afterwards driven from the shared runners. Each stage
// of the test waits until the path has moved, then sends packets over it, and it relies on the
// damage left by the stage before, so the stages can't be reordered. It needs root, and is skipped
// otherwise.
extern char** environ;

namespace tw::transport::testing {
namespace {

// Runs a program found through PATH, without a shell, and waits for it. Returns its exit code, or
// -1 if it could not be spawned or was ended by a signal, so any nonzero value means failure.
// `args` is taken by value because argv needs writable pointers that live until the spawn.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Runs `f` on a thread inside network namespace `ns`; sockets it opens stay in that namespace.
template <class F>
auto in_netns(const std::string& ns, F f) {
  // Keeps its default value when the namespace can't be entered, so a caller that gets a pointer
  // sees null. The result type must therefore be default constructible.
  decltype(f()) result{};
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread, which is why a throwaway thread does it and the test's
    // own thread stays where it was.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    result = f();
  });
  t.join();
  return result;
}

class Namespaces {
public:
  // The process id in every name keeps parallel test processes apart. The names must be set before
  // setup(), which uses them in its commands.
  Namespaces() {
    const std::string id = std::to_string(::getpid());
    viewer = "twpv" + id;
    host = "twph" + id;
    router = "twpr" + id;
    ok = setup(id);
  }
  ~Namespaces() {
    // Runs after a partial setup too: deleting a namespace that was never added just fails, and
    // the exit code is ignored. Each veth link disappears with the namespaces that hold its ends.
    for (const auto& ns : {viewer, host, router}) run({"ip", "netns", "del", ns});
  }
  bool ok = false;
  std::string viewer, host, router;
  // The viewer's end of the local link, which the test takes down to break the LAN path.
  std::string lan_if;

private:
  bool setup(const std::string& id) {
    const std::string va = "tv" + id, ha = "th" + id, la = "tl" + id, lb = "tm" + id;
    lan_if = la;
    // The order matters: namespaces before the links placed in them, and the uplinks up before the
    // default routes, because the kernel refuses a gateway it can't reach yet. Forwarding in the
    // router is what lets the two uplink subnets reach each other.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", viewer},
        {"ip", "netns", "add", host},
        {"ip", "netns", "add", router},
        // The local link between the two PCs.
        {"ip", "link", "add", la, "netns", viewer, "type", "veth", "peer", "name", lb, "netns", host},
        {"ip", "-n", viewer, "addr", "add", "10.77.0.1/24", "dev", la},
        {"ip", "-n", host, "addr", "add", "10.77.0.2/24", "dev", lb},
        // Each PC's uplink to the router, with addresses outside the private ranges.
        {"ip", "link", "add", va, "netns", viewer, "type", "veth", "peer", "name", va + "r", "netns", router},
        {"ip", "link", "add", ha, "netns", host, "type", "veth", "peer", "name", ha + "r", "netns", router},
        {"ip", "-n", viewer, "addr", "add", "198.18.1.2/24", "dev", va},
        {"ip", "-n", router, "addr", "add", "198.18.1.1/24", "dev", va + "r"},
        {"ip", "-n", host, "addr", "add", "198.18.2.2/24", "dev", ha},
        {"ip", "-n", router, "addr", "add", "198.18.2.1/24", "dev", ha + "r"},
        {"ip", "-n", viewer, "link", "set", la, "up"},
        {"ip", "-n", host, "link", "set", lb, "up"},
        {"ip", "-n", viewer, "link", "set", va, "up"},
        {"ip", "-n", host, "link", "set", ha, "up"},
        {"ip", "-n", router, "link", "set", va + "r", "up"},
        {"ip", "-n", router, "link", "set", ha + "r", "up"},
        {"ip", "-n", viewer, "route", "add", "default", "via", "198.18.1.1"},
        {"ip", "-n", host, "route", "add", "default", "via", "198.18.2.1"},
        {"ip", "netns", "exec", router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
    };
    // Stops at the first failing command and leaves `ok` false; the destructor removes whatever
    // was already built.
    for (const auto& s : steps) {
      if (run(s) != 0) return false;
    }
    return true;
  }
};

struct NsPeer {
  std::vector<UdpEndpoint> candidates;
  std::unique_ptr<Peer> peer;
};

// Creates a peer whose socket lives in `ns`. `relays` must not be empty, since its first entry
// becomes the initial relay.
NsPeer start_peer(Runner& runner, const std::string& ns, proto::Role role, const std::vector<RelayTarget>& relays,
                  std::shared_ptr<const crypto::SigningKey> own, const crypto::Ed25519PublicKey& peer_key) {
  // Both calls have to run inside the namespace: the socket belongs to the one it is created in,
  // and the candidates must be that namespace's addresses. The socket is bound first so that they
  // carry the port the kernel picked.
  auto made = in_netns(ns, [&] {
    auto s = std::make_shared<ip::udp::socket>(runner.io, UdpEndpoint(ip::address_v4::any(), 0));
    return std::make_pair(s, nat::local_candidates(s->local_endpoint().port(), false));
  });
  PathOptions o;
  o.role = role;
  o.identity = std::move(own);
  o.peer_key = peer_key;
  o.relays = relays;
  o.initial_relay = relays.front();
  NsPeer p;
  p.candidates = made.second;
  p.peer = std::make_unique<Peer>(runner.io, std::move(*made.first), std::move(o));
  return p;
}

TEST(PathNetns, LanThenDirectThenRelayThenFailover) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // Declared before the runners, relays and peers, so it is destroyed after them.
  Namespaces ns;
  ASSERT_TRUE(ns.ok) << "could not build the namespaces";

  Runner relays;
  // Starts a relay on one of the router's own addresses with a port chosen by the kernel. Null
  // stands for both a failed start and a namespace that could not be entered.
  const auto start_relay = [&](const char* address) {
    return in_netns(ns.router, [&] {
      relay::RelayConfig c;
      c.udp = UdpEndpoint(ip::make_address(address), 0);
      auto r = relay::RelayServer::start(relays.io.get_executor(), c);
      return r ? *r : nullptr;
    });
  };
  auto relay_a = start_relay("198.18.1.1");
  auto relay_b = start_relay("198.18.2.1");
  ASSERT_TRUE(relay_a && relay_b);
  const std::vector<RelayTarget> targets{relay_at(relay_a->udp_endpoint()), relay_at(relay_b->udp_endpoint())};

  Runner peers;
  const auto kv = std::make_shared<const crypto::SigningKey>(*crypto::SigningKey::generate());
  const auto kh = std::make_shared<const crypto::SigningKey>(*crypto::SigningKey::generate());
  // Each side gets the other's public key, which it needs to check the proof on the local link.
  auto v = start_peer(peers, ns.viewer, proto::Role::viewer, targets, kv, kh->public_key());
  auto h = start_peer(peers, ns.host, proto::Role::host, targets, kh, kv->public_key());
  auto& viewer = *v.peer;
  auto& host = *h.peer;
  // Leaves out the ports, which differ on each run. Every address is followed by a space, hence
  // the trailing one in the expected strings.
  const auto text = [](const std::vector<UdpEndpoint>& c) {
    std::ostringstream s;
    for (const auto& e : c) s << e.address() << ' ';
    return s.str();
  };
  ASSERT_EQ(text(v.candidates), "10.77.0.1 198.18.1.2 ");
  ASSERT_EQ(text(h.candidates), "10.77.0.2 198.18.2.2 ");
  // The test hands the candidates across itself, in place of any signalling between the two sides.
  viewer.manager->add_remote_candidates(h.candidates);
  host.manager->add_remote_candidates(v.candidates);
  const auto remote_is = [](Peer& p, const char* address) {
    const auto s = p.manager->path_status();
    return s.remote && s.remote->address() == ip::make_address(address);
  };

  // 1. The local link, proven by both keys.
  ASSERT_TRUE(eventually([&] { return remote_is(viewer, "10.77.0.2") && remote_is(host, "10.77.0.1"); }));
  EXPECT_EQ(viewer.manager->path_status().category, PathCategory::lan);
  EXPECT_TRUE(carries(viewer, host, quic(0x40, 1200)));
  // Long after the relay delay, still no relay frame: relays wait while the LAN path is active.
  const auto hellos = relay_a->counters().hellos;
  std::this_thread::sleep_for(milliseconds(1600));
  EXPECT_EQ(relay_a->counters().hellos, hellos);

  // 2. The local link goes down: the public addresses through the router.
  ASSERT_EQ(run({"ip", "-n", ns.viewer, "link", "set", ns.lan_if, "down"}), 0);
  ASSERT_TRUE(eventually([&] { return remote_is(viewer, "198.18.2.2") && remote_is(host, "198.18.1.2"); }));
  EXPECT_EQ(viewer.manager->path_status().category, PathCategory::direct);
  EXPECT_TRUE(carries(host, viewer, quic(0x41, 900)));

  // 3. The router stops forwarding: only its own relays are left.
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "netns", "exec", ns.router, "nft", "add table inet tw"},
           {"ip", "netns", "exec", ns.router, "nft",
            "add chain inet tw passing { type filter hook forward priority 0 ; policy drop ; }"}}) {
    ASSERT_EQ(run(step), 0);
  }
  ASSERT_TRUE(eventually([&] {
    return viewer.manager->path_status().category == PathCategory::relay &&
           host.manager->path_status().category == PathCategory::relay;
  }));
  EXPECT_TRUE(remote_is(viewer, "198.18.1.1"));
  EXPECT_TRUE(carries(viewer, host, quic(0x42, 1000)));

  // 4. The current relay falls silent: both move to the next one.
  relay_a->set_silent(true);
  ASSERT_TRUE(eventually([&] { return remote_is(viewer, "198.18.2.1") && remote_is(host, "198.18.2.1"); }));
  EXPECT_TRUE(viewer.has_event("relay failover"));
  EXPECT_TRUE(carries(host, viewer, quic(0x43, 700)));

  v.peer.reset();
  h.peer.reset();
  relay_a->stop();
  relay_b->stop();
}

}  // namespace
}  // namespace tw::transport::testing
