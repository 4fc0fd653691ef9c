// The window layer with the real WebKitGTK under Xvfb: the page calls commands through the real
// bridge, the scheme serves the embedded page with its headers, the view stays in the app's
// origin, storage survives a restart, and the window closes, hides and comes back as it should.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/surface_window.hpp"
#include "shell/dispatcher.hpp"
#include "surface/surface.hpp"
#include "test_frontend.hpp"
#include "tray_owner.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/runtime.hpp"
#include "tw/updater/updater.hpp"
#include "web_test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::pump_until;
using testing::run_js;
using testing::same_json;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::XEnvironment);

const std::string kAppInfo = std::string(R"({"ok":{"version":"0.9.0","dev_release_key":)") +
                             (updater::dev_release_key() ? "true" : "false") + R"(,"notification_area":false}})";

class WebShell : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-web-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    shell_.reset();
    fs::remove_all(dir_);
  }

  // A shell on the test page, shown and loaded; the state is registered unless `state` is off.
  void open(std::function<bool()> close_to_tray = {}, engine::RecordingLoader load_recording = {}, bool hidden = false,
            bool state = true) {
    if (close_to_tray) close_to_tray_ = std::move(close_to_tray);
    GtkShellOptions options;
    options.context = &context_;
    options.web_data_dir = dir_ / "webview";
    options.runtime = runtime_.handle().executor;
    options.services.env = [this](std::string_view n) -> std::optional<std::string> {
      if (n == "HOME") return (dir_ / "home").string();
      return std::nullopt;
    };
    options.services.close_to_tray = [this](AppState&) { return close_to_tray_ && close_to_tray_(); };
    options.services.load_recording = std::move(load_recording);
    shell_ = GtkShell::create(std::move(options));
    if (state) register_state();
    shell_->start(hidden);
    if (state) wait_ready(shell_->view());
    else ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(shell_->view()); }));
  }

  void register_state() {
    auto state = std::make_shared<AppState>();
    state->store = *crypto::open_secure_store(dir_ / "secure");
    shell_->register_state(state);
  }

  static void wait_ready(WebKitWebView* view) {
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
    ASSERT_EQ(run_js(view,
                     "for (let i = 0; i < 500 && document.documentElement.dataset.ready !== 'yes'; ++i)"
                     "  await new Promise(r => setTimeout(r, 10));"
                     "return document.documentElement.dataset.ready;"),
              "\"yes\"");
  }

  fs::path dir_;
  engine::Runtime runtime_{2, 1};
  AppContext context_ = build_app_context(test_frontend());
  // The notification-area menu's item `id`.
  GtkMenuItem* menu_item(std::string_view id) const {
    GList* items = gtk_container_get_children(GTK_CONTAINER(shell_->tray_menu()));
    GtkMenuItem* found = nullptr;
    for (GList* i = items; i != nullptr; i = i->next)
      if (static_cast<const char*>(g_object_get_data(G_OBJECT(i->data), "tw-item-id")) == id)
        found = GTK_MENU_ITEM(i->data);
    g_list_free(items);
    return found;
  }

  std::unique_ptr<GtkShell> shell_;
  std::function<bool()> close_to_tray_;
};

TEST_F(WebShell, CommandsThroughTheBridge) {
  open();
  WebKitWebView* v = shell_->view();
  struct Case {
    const char* cmd;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"app_info", "{}", kAppInfo.c_str()},
      {"App_Info", "{}", R"({"error":"Command App_Info not found"})"},
      {"transfer_pause", "{id: '5'}",
       R"({"error":"invalid args `id` for command `transfer_pause`: invalid type: string \"5\", expected u64"})"},
      {"engine_select_monitor", "{id: 's', monitor: -1}",
       R"({"error":"invalid args `monitor` for command `engine_select_monitor`: invalid value: integer `-1`, expected u32"})"},
      {"secure_get", "{key: 'refresh-token'}", R"({"ok":null})"},
      {"secure_set", "{key: 'refresh-token', value: 'r\u00e9fresh'}", R"({"ok":null})"},
      {"secure_get", "{key: 'refresh-token'}", "{\"ok\":\"r\u00e9fresh\"}"},
      {"secure_get", "{key: 'device-seed:u1'}", R"({"error":"that key is reserved for the application"})"},
      // Answered from the runtime's threads, back on the main thread.
      {"engine_disconnect", "{id: 'nope'}", R"({"error":"not available yet"})"},
      {"update_last_result", "undefined", R"({"ok":null})"},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_json(call(v, c.cmd, c.args), c.answer)) << c.cmd << " " << c.args;
}

// The page loads while the application starts: what it asks meanwhile waits and gets its true
// answer, in the order sent, once the state is there; an unknown name is refused at once, and a
// page that keeps asking is refused past the bound.
TEST_F(WebShell, CommandsSentWhileTheApplicationStartsGetTheirAnswers) {
  open({}, {}, false, false);
  WebKitWebView* v = shell_->view();
  ASSERT_EQ(run_js(v,
                   "const post = (cmd, args) => window.webkit.messageHandlers.tw.postMessage({cmd, args})"
                   "  .then(ok => ({ok}), e => ({error: e.message}));"
                   "window.early = [post('secure_set', {key: 'refresh-token', value: 'r1'}),"
                   "  post('secure_get', {key: 'refresh-token'}), post('app_info', {})];"
                   "return await post('App_Info', {});"),
            R"({"error":"Command App_Info not found"})");
  // The page's own first call, then these three.
  ASSERT_TRUE(pump_until([&] { return shell_->held_commands() == 4; }));
  const std::string flood =
      "const post = (cmd, args) => window.webkit.messageHandlers.tw.postMessage({cmd, args})"
      "  .then(ok => ({ok}), e => ({error: e.message}));"
      "window.flood = []; for (let i = 0; i < " +
      std::to_string(kHeldCommandsLimit - 3) +
      "; ++i)"
      "  window.flood.push(post('update_last_result', {}));"
      "return 1";
  ASSERT_EQ(run_js(v, flood), "1");
  ASSERT_TRUE(pump_until([&] { return shell_->held_commands() == kHeldCommandsLimit; }));
  EXPECT_EQ(run_js(v, "return (await window.flood[window.flood.length - 1]).error"),
            "\"" + std::string(kStillStarting) + "\"");

  register_state();
  EXPECT_EQ(shell_->held_commands(), 0u);
  wait_ready(v);
  EXPECT_TRUE(same_json(run_js(v, "return await Promise.all(window.early)"),
                        "[{\"ok\":null},{\"ok\":\"r1\"}," + kAppInfo + "]"));
  EXPECT_EQ(run_js(v, "return (await Promise.all(window.flood.slice(0, -1))).filter(a => a.ok === null).length"),
            std::to_string(kHeldCommandsLimit - 4));
}

// Every call is answered, each with the text of what went wrong: a message that cannot be read
// or cannot be sent is refused as such (never as a message without a name), and a command name
// holding a NUL is named whole.
TEST_F(WebShell, EveryCallIsAnsweredWithItsOwnText) {
  open();
  struct Case {
    const char* message;  // script that makes the message
    const char* text;     // the refusal, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"return {cmd: 'secure_set', args: {key: 'k', value: '\\ud800'}}", "the command message cannot be read: ..."},
      {"const o = {}; o.self = o; return {cmd: 'app_info', args: o}",
       "the command message cannot be read: JSON.stringify cannot serialize cyclic structures."},
      {"let o = {}; for (let i = 0; i < 2100; ++i) o = {o}; return {cmd: 'app_info', args: o}",
       "the command message cannot be read: recursion limit exceeded..."},
      {"return {cmd: 'a\\u0000b', args: {}}", "Command a\\u0000b not found"},
      {"return {cmd: 'app_info', args: {f: () => 1}}", "the command message cannot be sent: ..."},
      {"return {cmd: 'app_info', args: {s: Symbol('x')}}", "the command message cannot be sent: ..."},
      {"return {args: {}}", "a command message needs a name in \"cmd\""},
  };
  for (const auto& c : cases) {
    const std::string got = run_js(shell_->view(), std::string("const make = () => { ") + c.message +
                                                       " }; try { await window.webkit.messageHandlers.tw.postMessage("
                                                       "make()); return 'answered'; } catch (e) { return e.message; }");
    auto text = json::parse(got);
    ASSERT_TRUE(text && text->as_string()) << got;
    std::string_view want = c.text;
    if (want.ends_with("...")) EXPECT_TRUE(text->as_string()->starts_with(want.substr(0, want.size() - 3))) << got;
    else EXPECT_EQ(*text->as_string(), want) << c.message;
  }
  EXPECT_EQ(call(shell_->view(), "secure_get", "{key: 'k'}"), R"({"ok":null})") << "the unreadable message ran";
}

// A message is measured before it is read on the main thread: one too large for its command is
// refused at once, while an export file of up to 20 MiB still reaches `save_export`.
TEST_F(WebShell, MessagesAreBoundedBeforeTheyAreRead) {
  open();
  WebKitWebView* v = shell_->view();
  const std::string too_large = R"({"error":"the command message is too large"})";
  EXPECT_EQ(call(v, "secure_set", "{key: 'refresh-token', value: 'x'.repeat(16 << 20)}"), too_large);
  EXPECT_EQ(call(v, "secure_get", "{key: 'refresh-token'}"), R"({"ok":null})");
  EXPECT_EQ(call(v, "app_info", "{pad: Array.from({length: 1 << 20}, () => 0)}"), too_large);
  EXPECT_EQ(call(v, "no_such_command", "{pad: 'x'.repeat(2 << 20)}"), too_large);
  const std::string saved = call(v, "save_export", "{name: 'tarnwick-export-big.json', content: 'x'.repeat(20 << 20)}");
  auto answer = json::parse(saved);
  ASSERT_TRUE(answer && answer->find("ok")) << saved.substr(0, 200);
  EXPECT_EQ(fs::file_size(*answer->find("ok")->as_string()), 20u << 20);
  EXPECT_EQ(call(v, "save_export", "{name: 'tarnwick-export-big.json', content: 'x'.repeat(21 << 20)}"), too_large);
}

TEST_F(WebShell, LayerCommandsByTheAccessTable) {
  open();
  WebKitWebView* v = shell_->view();
  EXPECT_EQ(call(v, "window:is_maximized"), R"({"ok":false})");
  EXPECT_EQ(call(v, "window:is_decorated"), R"({"ok":false})");
  EXPECT_TRUE(same_json(call(v, "window:inner_size"), R"({"ok":{"width":1180,"height":760}})"));
  EXPECT_EQ(call(v, "app:version"), R"({"ok":"0.9.0"})");
  for (const char* refused :
       {"window:minimize", "window:close", "window:start_resize_dragging", "app:exit", "window:set_decorations"})
    EXPECT_EQ(call(v, refused), std::string(R"({"error":"Command )") + refused + " not allowed\"}") << refused;

  // The same page in a window with another label gets no layer command, but the app's commands.
  GtkAppWindow* other = shell_->add_window("other");
  WebKitWebView* ov = shell_->view_of(other);
  webkit_web_view_load_uri(ov, "tarnwick://app/index.html");
  wait_ready(ov);
  EXPECT_EQ(call(ov, "window:is_maximized"), R"({"error":"Command window:is_maximized not allowed"})");
  EXPECT_TRUE(same_json(call(ov, "app_info"), kAppInfo));
}

TEST_F(WebShell, ForeignPagesAreRefused) {
  open();
  // A foreign page in a window labelled "main", with the bridge attached.
  GtkAppWindow* foreign = shell_->add_window("main", false);
  WebKitWebView* fv = shell_->view_of(foreign);
  webkit_web_view_load_html(fv, "<html><body>elsewhere</body></html>", "https://foreign.test/");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(fv); }));
  ASSERT_EQ(run_js(fv, "return location.origin"), "\"https://foreign.test\"");
  EXPECT_EQ(call(fv, "app_info"), R"({"error":"Command app_info not allowed"})");
  EXPECT_EQ(call(fv, "secure_get", "{key: 'refresh-token'}"), R"({"error":"Command secure_get not allowed"})");
  EXPECT_EQ(call(fv, "window:is_maximized"), R"({"error":"Command window:is_maximized not allowed"})");
}

TEST_F(WebShell, TheViewNeverLeavesTheAppOrigin) {
  open();
  WebKitWebView* v = shell_->view();
  ASSERT_EQ(run_js(v, "window.marker = 7; return 1"), "1");
  // A scripted navigation, the file address a dropped file would open, a new window and a link
  // that asks for one: each is refused and the page stays as it was.
  const char* attempts[] = {
      "location.href = 'https://example.invalid/'; return 1",
      "const a = document.createElement('a'); a.href = 'https://example.invalid/'; a.target = '_blank';"
      " document.body.append(a); a.click(); return 1",
  };
  int refused = shell_->refused_navigations();
  for (const char* attempt : attempts) {
    ASSERT_EQ(run_js(v, attempt), "1");
    EXPECT_TRUE(pump_until([&] { return shell_->refused_navigations() == refused + 1; })) << attempt;
    refused = shell_->refused_navigations();
    EXPECT_EQ(std::string(webkit_web_view_get_uri(v)), "tarnwick://app/index.html");
    EXPECT_EQ(run_js(v, "return window.marker"), "7");
  }
  // A file dropped on the view asks the view itself to open its address.
  webkit_web_view_load_uri(v, "file:///etc/hostname");
  EXPECT_TRUE(pump_until([&] { return shell_->refused_navigations() == refused + 1; }));
  EXPECT_EQ(run_js(v, "return window.marker"), "7");
  EXPECT_EQ(run_js(v, "return window.open('https://example.invalid/') === null"), "true");
  // Within the origin the page may move freely.
  ASSERT_EQ(run_js(v, "location.href = '/settings'; return 1"), "1");
  ASSERT_TRUE(pump_until([&] { return std::string(webkit_web_view_get_uri(v)) == "tarnwick://app/settings"; }));
  wait_ready(v);
}

TEST_F(WebShell, SchemeAnswersWithTypesPolicyAndFallback) {
  open();
  WebKitWebView* v = shell_->view();
  const std::string policy = page_policy(context_.config, test_frontend());
  auto fetch = [&](const char* path) {
    return run_js(v, std::string("const r = await fetch('") + path +
                         "'); const t = await r.text();"
                         "return [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy'),"
                         " t.includes('<title>Tarnwick</title>')];");
  };
  const std::string csp = json::to_text(policy);
  EXPECT_EQ(fetch("/assets/testpage.css"), "[200,\"text/css\"," + csp + ",false]");
  EXPECT_EQ(fetch("/assets/testpage.js"), "[200,\"text/javascript\"," + csp + ",false]");
  EXPECT_EQ(fetch("/index.html"), "[200,\"text/html\"," + csp + ",true]");
  EXPECT_EQ(fetch("/no/such/page"), "[200,\"text/html\"," + csp + ",true]");
  // The policy holds: the page's inline script never ran.
  EXPECT_EQ(run_js(v, "return document.getElementById('inline-marker').textContent"), "\"inline scripts blocked\"");
}

// The recordings scheme answers from the blocking pool. The web view's media player takes only
// http, https and blob addresses: the page fetches the recording through the scheme, as its
// policy allows, and plays the blob. One decryption serves every request until the page
// releases the recording.
TEST_F(WebShell, RecordingsSchemeFeedsTheVideoElement) {
  const fs::path clip = dir_ / "clip.mp4";
  ASSERT_EQ(testing::XEnvironment::server().run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                 "testsrc=size=160x120:rate=10", "-t", "2", "-pix_fmt", "yuv420p",
                                                 "-c:v", "libx264", "-movflags", "+faststart", clip.string()}),
            0);
  std::ifstream in(clip, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::atomic<int> loads = 0;
  open({}, [&](std::string_view id) -> Result<std::vector<std::uint8_t>> {
    ++loads;
    if (id != "1-ab") return fail("unknown recording");
    return bytes;
  });
  auto play = [&](const char* url) {
    return run_js(shell_->view(),
                  std::string("const r = await fetch('") + url +
                      "');"
                      "if (!r.ok) return [r.status, await r.text()];"
                      "const v = document.createElement('video'); v.muted = true; document.body.append(v);"
                      "const meta = new Promise(ok => { v.onloadedmetadata = () => ok("
                      "  [v.videoWidth, v.videoHeight, Math.round(v.duration)]); v.onerror = () => ok('error'); });"
                      "v.src = URL.createObjectURL(await r.blob()); return await meta;");
  };
  EXPECT_EQ(play("twrec://recording/1-ab.mp4"), "[160,120,2]");
  EXPECT_EQ(run_js(shell_->view(),
                   "const r = await fetch('twrec://recording/1-ab.mp4', {headers: {Range: "
                   "'bytes=4-7'}}); return [r.status, (await r.arrayBuffer()).byteLength];"),
            "[206,4]");
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(play("twrec://recording/1-zz.mp4"), R"([404,"unknown recording"])");
  EXPECT_EQ(call(shell_->view(), "recording_release"), R"({"ok":null})");
  const int before = loads.load();
  EXPECT_EQ(play("twrec://recording/1-ab.mp4"), "[160,120,2]");
  EXPECT_EQ(loads.load(), before + 1);
}

TEST_F(WebShell, LocalStorageSurvivesARestart) {
  open();
  ASSERT_EQ(run_js(shell_->view(), "localStorage.setItem('tw.apiBase', 'https://cp.example'); return 1"), "1");
  shell_.reset();
  open();
  EXPECT_EQ(run_js(shell_->view(), "return localStorage.getItem('tw.apiBase')"), "\"https://cp.example\"");
}

using testing::TrayOwner;

TEST_F(WebShell, ClosingWithoutANotificationAreaQuits) {
  open([] { return true; });  // close_to_tray on
  ASSERT_FALSE(shell_->has_notification_area());
  gtk_window_close(shell_->window().gtk());
  ASSERT_TRUE(pump_until([&] { return shell_->exit_requested().has_value(); }));
  EXPECT_EQ(*shell_->exit_requested(), 0);
}

TEST_F(WebShell, ClosingToTheNotificationAreaHidesAndTheMenuBringsItBack) {
  TrayOwner tray;
  bool to_tray = true;
  open([&] { return to_tray; });
  ASSERT_TRUE(shell_->has_notification_area());
  // The page learns it, and so can say that closing keeps the program running.
  EXPECT_NE(call(shell_->view(), "app_info").find(R"("notification_area":true)"), std::string::npos);
  ASSERT_TRUE(shell_->build_tray(dir_ / "icons"));
  GtkWidget* window = GTK_WIDGET(shell_->window().gtk());

  gtk_window_close(shell_->window().gtk());
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(window); }));
  EXPECT_FALSE(shell_->exit_requested());

  // The page's close button takes the same way.
  ASSERT_NE(menu_item("open"), nullptr);
  EXPECT_STREQ(gtk_menu_item_get_label(menu_item("open")), "Open Tarnwick");
  EXPECT_STREQ(gtk_menu_item_get_label(menu_item("quit")), "Quit Tarnwick");
  gtk_menu_item_activate(menu_item("open"));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window) != FALSE; }));
  EXPECT_EQ(call(shell_->view(), "window_close"), R"({"ok":null})");
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(window); }));
  EXPECT_FALSE(shell_->exit_requested());

  gtk_menu_item_activate(menu_item("open"));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window) != FALSE; }));
  to_tray = false;  // the setting is read at each close
  gtk_window_close(shell_->window().gtk());
  ASSERT_TRUE(pump_until([&] { return shell_->exit_requested().has_value(); }));

  open();
  ASSERT_TRUE(shell_->build_tray(dir_ / "icons"));
  gtk_menu_item_activate(menu_item("quit"));
  EXPECT_EQ(shell_->exit_requested(), 0);
}

// Started hidden (minimized to the notification area), the window comes back from the menu
// with its page: the web view is mapped and the page paints its title bar.
TEST_F(WebShell, AWindowStartedHiddenComesBackWithItsPage) {
  TrayOwner tray;
  open({}, {}, true);
  ASSERT_TRUE(shell_->build_tray(dir_ / "icons"));
  GtkWidget* window = GTK_WIDGET(shell_->window().gtk());
  EXPECT_FALSE(gtk_widget_get_visible(window));
  gtk_menu_item_activate(menu_item("open"));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window) != FALSE; }));
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->view())) != FALSE; }));
  GdkWindow* gdk = gtk_widget_get_window(window);
  EXPECT_TRUE(pump_until([&] {
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x + 600, y + 18, 1, 1);
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    const bool title_bar = p[0] == 0x0b && p[1] == 0x5f && p[2] == 0x6b;
    g_object_unref(shot);
    return title_bar;
  })) << "the page does not paint";
}

// The window as a person sees it: frameless, 1180 x 760, centred, the page painted. The picture
// is kept in the build tree to look at.
TEST_F(WebShell, TheWindowAsShown) {
  open();
  ASSERT_EQ(run_js(shell_->view(),
                   "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                   "return 1"),
            "1");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell_->window().gtk()));
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  EXPECT_EQ(x, (1280 - 1180) / 2);
  EXPECT_EQ(y, (800 - 760) / 2);
  EXPECT_EQ(gdk_window_get_width(gdk), 1180);
  EXPECT_EQ(gdk_window_get_height(gdk), 760);
  EXPECT_FALSE(gtk_window_get_decorated(shell_->window().gtk()));

  // Painted once the compositor has the frame; look until the title bar's colour is there.
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = nullptr;
  auto pixel = [&](int px, int py) {
    const guchar* p =
        gdk_pixbuf_get_pixels(shot) + py * gdk_pixbuf_get_rowstride(shot) + px * gdk_pixbuf_get_n_channels(shot);
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", p[0], p[1], p[2]);
    return std::string(hex);
  };
  const bool painted = pump_until([&] {
    if (shot != nullptr) g_object_unref(shot);
    shot = gdk_pixbuf_get_from_window(root, 0, 0, 1280, 800);
    if (pixel(x + 600, y + 18) != "#0b5f6b") return false;
    // The version line, filled in from `app_info`, has reached the screen too.
    for (int px = x + 82; px < x + 190; ++px)
      if (pixel(px, y + 185) != "#f4f6f8") return true;
    return false;
  });
  if (!painted) {
    const std::string title_bar = pixel(x + 600, y + 18);
    gdk_pixbuf_save(shot, TW_SHELL_SHOT_DIR "/shell-window-unpainted.png", "png", nullptr, nullptr);
    g_object_unref(shot);
    FAIL() << "title bar " << title_bar << ", version line "
           << run_js(shell_->view(), "return document.getElementById('version').textContent")
           << "; the screen is in shell-window-unpainted.png";
  }
  EXPECT_EQ(pixel(x + 600, y + 400), "#f4f6f8");  // the page's background
  EXPECT_EQ(pixel(x - 10, y + 400), "#000000");   // the empty screen beside the window
  ASSERT_TRUE(gdk_pixbuf_save(shot, TW_SHELL_SHOT_DIR "/shell-window.png", "png", nullptr, nullptr));
  g_object_unref(shot);
}

// Work for the main thread waits for the current event: `surface_set` answers before the
// surface moves, and a worker's post runs on the main thread even while no loop runs.
TEST_F(WebShell, MainThreadWorkWaitsForTheCurrentEvent) {
  open();
  auto state = shell_->state();
  state->surface = SurfaceState::create(runtime_.handle().executor, gtk_surface_host(*shell_));
  struct PlacedAtAnswer final : Responder {
    std::shared_ptr<SurfaceState> surface;
    std::optional<std::optional<std::string>> shown;
    void resolve(std::string) override { shown = surface->shown_session(); }
    void reject(std::string text) override { ADD_FAILURE() << text; }
  };
  auto answer = std::make_shared<PlacedAtAnswer>();
  answer->surface = state->surface;
  auto args = json::parse(R"({"id":"s1","rect":{"x":1,"y":2,"w":30,"h":40,"dpr":1,"fit":true}})");
  ASSERT_TRUE(shell_->dispatch(Invocation{"surface_set", *args, &shell_->window(), answer}));
  ASSERT_TRUE(answer->shown.has_value());
  EXPECT_EQ(*answer->shown, std::nullopt) << "placed before the answer";
  EXPECT_TRUE(pump_until([&] { return state->surface->shown_session() == std::optional<std::string>("s1"); }));

  std::atomic<std::thread::id> ran_on{};
  std::thread worker([&] { shell_->post_to_main([&] { ran_on = std::this_thread::get_id(); }); });
  worker.join();
  EXPECT_EQ(ran_on.load(), std::thread::id{}) << "ran inside the worker's call";
  EXPECT_TRUE(pump_until([&] { return ran_on.load() == std::this_thread::get_id(); }));
}

// A primary press on the title bar's free area and a drag move the frameless window.
TEST_F(WebShell, TheTitleBarMovesTheWindow) {
  open();
  GtkAppWindow& w = shell_->window();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk()));
  int x0 = 0, y0 = 0;
  gdk_window_get_origin(gdk, &x0, &y0);
  const auto& x = testing::XEnvironment::server();
  const std::string px = std::to_string(x0 + 300), py = std::to_string(y0 + 18);
  ASSERT_EQ(x.run({"xdotool", "mousemove", px, py, "mousedown", "1"}), 0);
  ASSERT_TRUE(pump_until([&] { return w.drags_started == 1; }));
  ASSERT_EQ(x.run({"xdotool", "mousemove", std::to_string(x0 + 400), std::to_string(y0 + 68), "mouseup", "1"}), 0);
  int x1 = 0, y1 = 0;
  EXPECT_TRUE(pump_until([&] {
    gdk_window_get_origin(gdk, &x1, &y1);
    return x1 == x0 + 100 && y1 == y0 + 50;
  })) << x1
      << "," << y1;

  // The window buttons are buttons: a press there starts no move.
  ASSERT_EQ(x.run({"xdotool", "mousemove", std::to_string(x1 + 1180 - 100), std::to_string(y1 + 18), "click", "3"}), 0);
  ASSERT_EQ(x.run({"xdotool", "click", "1"}), 0);  // the maximize button, without a window manager a no-op
  ASSERT_EQ(run_js(shell_->view(), "return 1"), "1");
  EXPECT_EQ(w.drags_started, 1);
}

// The page reports where its video element is; the surface then lies exactly over it, above the
// page, and paints the picture there.
TEST_F(WebShell, TheSurfaceLiesOverThePagesVideoElement) {
  open();
  auto state = shell_->state();
  state->surface = SurfaceState::create(runtime_.handle().executor, gtk_surface_host(*shell_));
  WebKitWebView* v = shell_->view();
  const std::string placed = run_js(v, R"JS(
    const el = document.createElement('div');
    el.style.cssText = 'position:fixed; left:123.4px; top:77.5px; width:320px; height:180px; background:#123456';
    document.body.appendChild(el);
    const r = el.getBoundingClientRect();
    const rect = {x: r.left, y: r.top, w: r.width, h: r.height, dpr: window.devicePixelRatio, fit: true};
    return await window.webkit.messageHandlers.tw.postMessage({cmd: 'surface_set', args: {id: 's1', rect}});
  )JS");
  EXPECT_EQ(placed, "null");
  ASSERT_TRUE(pump_until([&] { return state->surface->shown_session() == std::optional<std::string>("s1"); }));

  session::ViewerFrame frame;
  auto picture = std::make_shared<common::Picture>();
  picture->width = 320;
  picture->height = 180;
  picture->data.resize(320 * 180 * 4);
  for (std::size_t i = 0; i < picture->data.size(); i += 4) {
    const std::size_t px = (i / 4) % 320;
    picture->data[i] = px < 160 ? 0x00 : 0xFF;  // left red, right blue
    picture->data[i + 2] = px < 160 ? 0xFF : 0x00;
    picture->data[i + 3] = 0xFF;
  }
  frame.picture = std::move(picture);
  state->surface->on_frame("s1", frame);

  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell_->window().gtk()));
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  // 123.4 and 77.5 CSS pixels at a ratio of 1 are pixels 123 and 78.
  auto colour = [&](int px, int py) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x + px, y + py, 1, 1);
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    const std::uint32_t rgb = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    g_object_unref(shot);
    return rgb;
  };
  EXPECT_TRUE(pump_until([&] {
    return colour(123, 78) == 0xFF0000 && colour(123 + 319, 78 + 179) == 0x0000FF && colour(122, 78) != 0xFF0000 &&
           colour(123, 77) != 0xFF0000 && colour(123 + 320, 78) != 0x0000FF && colour(442, 258) != 0x0000FF;
  })) << std::hex
      << colour(123, 78) << " " << colour(442, 257) << " " << colour(122, 78);

  // Hidden again by the page: the element shows through.
  EXPECT_EQ(call(v, "surface_set", "{id: 's1', rect: null}"), R"({"ok":null})");
  EXPECT_TRUE(pump_until([&] { return colour(200, 150) == 0x123456; }));
}

}  // namespace
}  // namespace tw::shell
