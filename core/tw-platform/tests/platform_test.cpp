#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tw/platform/platform.hpp"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tw-platform-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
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
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(p->platform_device_name(), host);
  EXPECT_EQ(p->platform_clipboard(), p->platform_clipboard());
  EXPECT_EQ(p->privacy_control(), p->privacy_control());
  EXPECT_NE(p->system_actions(), p->system_actions()) << "a new object per request";
  EXPECT_EQ(p->start_privacy_guard(false), nullptr);

  auto media = p->open_host_media();
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().text(), "screen capture: capture: capture is not supported on this platform");
  EXPECT_EQ(p->start_privacy_guard(true), nullptr) << "the failure stays inside";
  auto decoder = p->open_video_decoder();
  EXPECT_TRUE(decoder) << "decoding needs no display";
}

TEST(LinuxPlatform, DefaultFolders) {
  TempDir home;
  auto p = new_linux_platform();
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(p->recordings_dir(), fs::temp_directory_path());
  EXPECT_EQ(p->pictures_dir(), fs::temp_directory_path());

  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(p->recordings_dir(), home.path() / "Videos" / "Tarnwick");
  EXPECT_EQ(p->pictures_dir(), home.path() / "Pictures" / "Tarnwick");
  EXPECT_FALSE(fs::exists(home.path() / "Videos")) << "folders are neither created nor checked";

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
    std::vector<std::vector<std::string>> calls;
  };
  auto runner = std::make_shared<Runner>();
  auto p = new_linux_platform({{}, runner});
  ASSERT_TRUE(p->system_actions()->restart());
  ASSERT_TRUE(p->system_actions()->lock());
  ASSERT_EQ(runner->calls.size(), 2u);
  EXPECT_EQ(runner->calls[0], input::default_system_commands(::geteuid() == 0).restart);
  EXPECT_EQ(runner->calls[1], (std::vector<std::string>{"/usr/bin/loginctl", "lock-session"}));
}

// A /sys and /proc of our own: interfaces with their index, type, state and address.
struct Iface {
  std::string name;
  int index;
  int type;
  std::string state;
  std::string address;
  bool gateway;
};

void lay_out(const TempDir& root, const std::vector<Iface>& ifaces, bool ipv6_gateway = false) {
  std::string route = "Iface\tDestination\tGateway \tFlags\n";
  std::string route6;
  for (const auto& i : ifaces) {
    const fs::path dir = fs::path("sys/class/net") / i.name;
    root.write(dir / "ifindex", std::to_string(i.index) + "\n");
    root.write(dir / "type", std::to_string(i.type) + "\n");
    root.write(dir / "operstate", i.state + "\n");
    root.write(dir / "address", i.address + "\n");
    route += i.name + "\t00000000\t" + (i.gateway && !ipv6_gateway ? "0102A8C0" : "00000000") + "\t0003\n";
    if (i.gateway && ipv6_gateway) {
      route6 += "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                "fe800000000000000000000000000001 00000400 00000000 00000000 00000003 " +
                i.name + "\n";
    }
  }
  root.write("proc/net/route", route);
  root.write("proc/net/ipv6_route", route6);
}

TEST(WakeAddress, FirstUpEthernetOrWirelessWithGateway) {
  const struct {
    const char* what;
    std::vector<Iface> ifaces;
    bool ipv6;
    std::optional<std::string> want;
  } cases[] = {
      {"plain Ethernet", {{"lo", 1, 772, "unknown", "00:00:00:00:00:00", false}, {"eth0", 2, 1, "up", "52:54:00:AB:CD:EF", true}}, false, "52:54:00:ab:cd:ef"},
      {"down and unrouted ones are passed over",
       {{"eth0", 2, 1, "down", "02:00:00:00:00:01", true}, {"eth1", 3, 1, "up", "02:00:00:00:00:02", false},
        {"wlan0", 4, 1, "up", "02:00:00:00:00:03", true}},
       false, "02:00:00:00:00:03"},
      {"by interface index, not name", {{"b", 7, 1, "up", "02:00:00:00:00:07", true}, {"a", 9, 1, "up", "02:00:00:00:00:09", true}}, false, "02:00:00:00:00:07"},
      {"an IPv6 gateway counts", {{"eth0", 2, 1, "up", "02:00:00:00:00:0a", true}}, true, "02:00:00:00:00:0a"},
      {"no 6-byte address", {{"ib0", 2, 1, "up", "80:00:00:48:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01", true}}, false, std::nullopt},
      {"a tunnel", {{"tun0", 2, 65534, "up", "", true}}, false, std::nullopt},
      {"nothing", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    lay_out(root, c.ifaces, c.ipv6);
    EXPECT_EQ(own_wake_address(root.path()), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tw::platform
