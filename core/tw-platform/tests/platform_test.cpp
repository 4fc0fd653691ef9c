/*
 * Checks the Linux platform object and the choice of a wake address. The platform tests steer it
 * from outside through environment variables, the host name and a command runner passed in, and
 * because the environment belongs to the whole process, each sets or clears the variables it
 * depends on. The wake address tests work in two stages: adapter lists written by hand go straight
 * to own_wake_address, then a small copy of /sys and /proc in a temporary folder goes through
 * read_lan_adapters first.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tw/platform/platform.hpp"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not the
  // temporary path itself.
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tw-platform-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // The unnamed stream closes at the end of its statement, so the content can be read as soon as
  // this returns.
  void write(const fs::path& rel, const std::string& content) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << content;
  }

private:
  fs::path path_;
};

TEST(LinuxPlatform, NamesAndSharedParts) {
  ::unsetenv("DISPLAY");
  auto p = new_linux_platform();
  EXPECT_EQ(p->os_name(), "linux");
  // With the buffer zeroed and one byte held back, the name stays terminated even if it is cut
  // short.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(p->platform_device_name(), host);
  EXPECT_EQ(p->platform_clipboard(), p->platform_clipboard());
  EXPECT_EQ(p->privacy_control(), p->privacy_control());
  // Both results live until the comparison ends, so a reused address cannot make two objects look
  // like one.
  EXPECT_NE(p->system_actions(), p->system_actions()) << "a new object per request";
  EXPECT_EQ(p->start_privacy_guard(false), nullptr);

  auto media = p->open_host_media();
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().text(), "screen capture: capture: capture is not supported on this platform");
  EXPECT_EQ(p->start_privacy_guard(true), nullptr) << "the failure stays inside";
  auto decoder = p->open_video_decoder();
  EXPECT_TRUE(decoder) << "decoding needs no display";
}

TEST(LinuxPlatform, DeviceNameWithoutAHostName) {
  // Creating a UTS namespace takes privileges that an ordinary user lacks.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a UTS namespace of its own (root)";
  // A child in a namespace of its own clears the host name without touching the machine's.
  const pid_t child = ::fork();
  if (child == 0) {
    // The && matters: if unshare fails, sethostname is not reached and the machine keeps its name.
    // _exit ends the child at once, without running the remaining tests in a second process.
    const bool cleared = ::unshare(CLONE_NEWUTS) == 0 && ::sethostname("", 0) == 0;
    ::_exit(cleared && new_linux_platform()->platform_device_name() == "Linux PC" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED comes first because the exit status means nothing when a signal ended the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LinuxPlatform, DefaultFolders) {
  TempDir home;
  // One object serves all three stages below, which shows that the folders are worked out at each
  // call and not when the object is made.
  auto p = new_linux_platform();
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(p->recordings_dir(), fs::temp_directory_path());
  EXPECT_EQ(p->pictures_dir(), fs::temp_directory_path());

  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(p->recordings_dir(), home.path() / "Videos" / "Tarnwick");
  EXPECT_EQ(p->pictures_dir(), home.path() / "Pictures" / "Tarnwick");
  EXPECT_FALSE(fs::exists(home.path() / "Videos")) << "folders are neither created nor checked";

  // One entry is relative to $HOME and one is absolute. Both replace the default folder, and the
  // product folder is still appended.
  home.write(".config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\nXDG_PICTURES_DIR=\"/srv/bilder\"\n");
  EXPECT_EQ(p->recordings_dir(), home.path() / "Filme" / "Tarnwick");
  EXPECT_EQ(p->pictures_dir(), fs::path("/srv/bilder/Tarnwick"));
}

TEST(LinuxPlatform, SystemActionsGoThroughTheGivenRunner) {
  struct Runner : input::CommandRunner {
    Result<int> run(const std::vector<std::string>& argv) override {
      calls.push_back(argv);
      return 0;
    }
    // Queries are answered but not recorded, so calls holds only what went through run.
    Result<std::string> output(const std::vector<std::string>&) override { return std::string("s \"yes\"\n"); }
    std::vector<std::vector<std::string>> calls;
  };
  auto runner = std::make_shared<Runner>();
  auto p = new_linux_platform({{}, runner});
  ASSERT_TRUE(p->system_actions()->restart());
  ASSERT_TRUE(p->system_actions()->lock());
  // An assertion, not an expectation, since the lines below index into calls.
  ASSERT_EQ(runner->calls.size(), 2u);
  // The expected restart command depends on whether the tests run as root.
  EXPECT_EQ(runner->calls[0], input::default_system_commands(::geteuid() == 0).restart);
  EXPECT_EQ(runner->calls[1], (std::vector<std::string>{"/usr/bin/loginctl", "lock-session"}));
}

TEST(WakeAddress, FirstUpEthernetOrWirelessAdapterWithGateway) {
  using K = LanAdapter::Kind;
  const std::vector<std::uint8_t> mac_a{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  const std::vector<std::uint8_t> mac_b{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  // Adapter values are name, kind, up, has a gateway, and hardware address. Each refused case
  // breaks one condition, except the last, which has no adapters.
  const struct {
    const char* what;
    std::vector<LanAdapter> adapters;
    std::optional<std::string> want;
  } cases[] = {
      {"Ethernet, in lower case", {{"eth0", K::ethernet, true, true, mac_a}}, "0a:1b:2c:3d:4e:5f"},
      {"802.11", {{"wlan0", K::wireless, true, true, mac_b}}, "02:00:00:00:00:02"},
      {"a disconnected Wi-Fi adapter listed first is passed over",
       {{"wlan0", K::wireless, false, true, mac_b}, {"eth0", K::ethernet, true, true, mac_a}},
       "0a:1b:2c:3d:4e:5f"},
      {"the first eligible one wins",
       {{"eth1", K::ethernet, true, true, mac_b}, {"eth0", K::ethernet, true, true, mac_a}},
       "02:00:00:00:00:02"},
      {"an adapter without a gateway is never reported", {{"eth0", K::ethernet, true, false, mac_a}}, std::nullopt},
      {"other kinds (tunnels, loopback)", {{"tun0", K::other, true, true, mac_a}}, std::nullopt},
      {"an address that is not 6 bytes",
       {{"ib0", K::ethernet, true, true, std::vector<std::uint8_t>(20, 0x80)}, {"x", K::ethernet, true, true, {}}},
       std::nullopt},
      {"no adapters", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(own_wake_address(c.adapters), c.want) << c.what;
}

// A /sys and /proc of our own: interfaces with their index, type, state and address.
struct Iface {
  // The folder name under sys/class/net and the key that ties route rows to the interface.
  std::string name;
  int index;
  // Type 1 is read as Ethernet, or as wireless when a wireless folder exists; the other types used
  // here become K::other.
  int type;
  // Only "up" counts as up in the expected table; the "unknown" of lo does not.
  std::string state;
  std::string address;
  bool gateway;
  bool wireless = false;
};

void lay_out(const TempDir& root, const std::vector<Iface>& ifaces, bool ipv6_gateway) {
  std::string route = "Iface\tDestination\tGateway \tFlags\n";
  std::string route6;
  for (const auto& i : ifaces) {
    const fs::path dir = fs::path("sys/class/net") / i.name;
    root.write(dir / "ifindex", std::to_string(i.index) + "\n");
    root.write(dir / "type", std::to_string(i.type) + "\n");
    root.write(dir / "operstate", i.state + "\n");
    root.write(dir / "address", i.address + "\n");
    if (i.wireless) root.write(dir / "wireless" / "link", "0\n");
    // Every interface gets a row with destination zero, so only the gateway column tells them
    // apart. The address is in little-endian hex: 0102A8C0 is 192.168.2.1.
    route += i.name + "\t00000000\t" + (i.gateway && !ipv6_gateway ? "0102A8C0" : "00000000") + "\t0003\n";
    if (i.gateway && ipv6_gateway) {
      // A default route through fe80::1, with the interface name as the last column.
      route6 +=
          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
          "fe800000000000000000000000000001 00000400 00000000 00000000 00000003 " +
          i.name + "\n";
    }
  }
  root.write("proc/net/route", route);
  root.write("proc/net/ipv6_route", route6);
}

TEST(WakeAddress, AdapterTableFromSysAndProc) {
  using K = LanAdapter::Kind;
  // The same interfaces must give the same table whether their gateways come from the IPv4 or the
  // IPv6 routes.
  for (const bool ipv6 : {false, true}) {
    TempDir root;
    lay_out(root,
            {{"wlan0", 4, 1, "up", "02:00:00:00:00:03", true, true},
             {"lo", 1, 772, "unknown", "00:00:00:00:00:00", false},
             {"eth0", 2, 1, "down", "52:54:00:AB:CD:EF", true},
             {"tun0", 3, 65534, "up", "", true},
             {"ib0", 5, 32, "up", "80:00:00:48:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01", false}},
            ipv6);
    // Sorted by ifindex, 1 to 5, although the interfaces were laid out as 4, 1, 2, 3, 5.
    const std::vector<LanAdapter> want{
        {"lo", K::other, false, false, {0, 0, 0, 0, 0, 0}},
        {"eth0", K::ethernet, false, true, {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF}},
        {"tun0", K::other, true, true, {}},
        {"wlan0", K::wireless, true, true, {0x02, 0, 0, 0, 0, 0x03}},
        {"ib0", K::other, true, false, {0x80, 0, 0, 0x48, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
    };
    EXPECT_EQ(read_lan_adapters(root.path()), want) << (ipv6 ? "IPv6 gateways" : "IPv4 gateways");
    // eth0 has a gateway but is down and tun0 is of another kind, which leaves wlan0.
    EXPECT_EQ(own_wake_address(read_lan_adapters(root.path())), "02:00:00:00:00:03");
  }
  // Absent sys and proc trees give an empty list, not a failure.
  TempDir empty;
  EXPECT_TRUE(read_lan_adapters(empty.path()).empty());
}

}  // namespace
}  // namespace tw::platform
