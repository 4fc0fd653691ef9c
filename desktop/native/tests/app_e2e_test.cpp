// The whole application on a private Xvfb against the stand-in service on loopback: the window
// layer with the built front end, the engine on the X11 platform, set up as the program sets
// itself up. The page is driven through its own form, as a person would fill it in.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app_frontend.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/run.hpp"
#include "shell/startup.hpp"
#include "tw/common/json.hpp"
#include "tw/common/json_writer.hpp"
#include "tw/control_plane/service.hpp"
#include "tw/control_plane/testing/clients.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/engine.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/runtime.hpp"
#include "tw/engine/testing/sessions.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "web_test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_js;

// How long a step may take on a loaded machine under the sanitizers; only a failing test waits it out.
constexpr std::chrono::milliseconds kLoaded = 120s;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::XEnvironment);

const std::string kSignInForm = "form[aria-label=\"Sign in\"]";
const std::string kHome = "[aria-label=\"Your ID\"]";

// A JavaScript string literal of `text` (JSON's quoting is JavaScript's).
std::string js_string(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

class Application : public ::testing::Test {
protected:
  void SetUp() override { set_up({}); }

  void set_up(control_plane::ServiceConfig config) {
    dir_ = fs::temp_directory_path() / ("tw-app-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    auto service = control_plane::Service::start(std::move(config));
    ASSERT_TRUE(service) << service.error().text();
    service_ = std::move(*service);
    ASSERT_FALSE(service_->accounts().empty());
  }

  void TearDown() override {
    stop_host();
    stop();
    service_.reset();
    fs::remove_all(dir_);
  }

  // Ends the application as its process end would, keeping its data folder.
  void stop() {
    if (shell_ == nullptr) return;
    // The engine's tasks hold it until it shuts down.
    if (auto state = shell_->state(); state && state->engine) {
      auto done = boost::asio::co_spawn(runtime_.handle().executor, state->engine->shutdown(), boost::asio::use_future);
      EXPECT_EQ(done.wait_for(60s), std::future_status::ready) << "the engine did not stop";
      state->engine.reset();
    }
    shell_.reset();
  }

  // The program's own start, without its event loop: answers the milliseconds from the start to
  // the first painted frame of its first screen (`screen`: a selector in it).
  double start(const std::string& screen = kSignInForm) {
    const auto t0 = std::chrono::steady_clock::now();
    struct Job {
      AppContext context;
    } job;
    run_on_large_stack([](void* p) { static_cast<Job*>(p)->context = build_app_context(app_frontend()); }, &job);
    context_ = std::move(job.context);
    const Env env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "TW_DATA_DIR") return (dir_ / "data").string();
      if (name == "HOME") return (dir_ / "home").string();
      if (name == "TW_LOOPBACK_CANDIDATES") return "1";
      return std::nullopt;
    };
    GtkShellOptions options;
    options.context = &context_;
    options.web_data_dir = dir_ / "data" / "webview";
    options.runtime = runtime_.handle().executor;
    options.services.env = env;
    options.services.autostart = Autostart::for_process(env);
    shell_ = GtkShell::create(std::move(options));
    const std::vector<std::string> args;
    // As the program starts: the page loads while the engine is set up, and what it asks
    // meanwhile is answered once the engine is there.
    std::optional<Result<bool>> hidden;
    start_app(*shell_, env, args, runtime_.handle(), [&](Result<bool> h) { hidden = std::move(h); });
    EXPECT_TRUE(pump_until([&] { return hidden.has_value(); }));
    const Result<bool> outcome = hidden.value_or(fail("no set-up"));
    EXPECT_TRUE(outcome) << outcome.error().text();
    EXPECT_FALSE(outcome.value_or(true));
    EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(shell_->view()); }));
    // The screen in the document, then the frame that shows it.
    const std::string found = "document.querySelector(" + js_string(screen) + ")";
    const std::string shown = js("for (let i = 0; i < 3000 && !" + found +
                                 "; ++i)"
                                 "  await new Promise(r => setTimeout(r, 5));"
                                 "await new Promise(r => requestAnimationFrame(() => r()));"
                                 "return " +
                                 found + " !== null;");
    EXPECT_EQ(shown, "true") << "no " << screen << " in " << js("return document.body.innerText");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

  std::string js(const std::string& body) { return run_js(shell_->view(), body); }

  // Fills the sign-in form as typing does (the page reads its fields' input events) and sends it.
  void sign_in(std::string_view email, std::string_view password) {
    const std::string out =
        js("const form = document.querySelector('form[aria-label=\"Sign in\"]');"
           "const set = (sel, v) => { const i = form.querySelector(sel); i.value = v;"
           "  i.dispatchEvent(new Event('input', {bubbles: true})); };"
           "set('input[type=url]', " +
           js_string(service_->base_url()) +
           ");"
           "set('input[type=email]', " +
           js_string(email) +
           ");"
           "set('input[type=password]', " +
           js_string(password) +
           ");"
           "await new Promise(r => setTimeout(r, 0));"
           "form.requestSubmit(); return 1;");
    ASSERT_EQ(out, "1");
  }

  // Waits in the page until `expr` is truthy (or about `limit` passed); answers its last value.
  std::string await_in_page(const std::string& expr, std::chrono::milliseconds limit = kLoaded) {
    const std::string n = std::to_string(limit.count() / 20);
    return js("let v; for (let i = 0; i < " + n + "; ++i) { v = (() => " + expr +
              ")(); if (v) break; await new Promise(r => setTimeout(r, 20)); } return v ?? null;");
  }

  // The main window as it is on the X server, written where CI keeps test artefacts. The web
  // view draws a frame some main-loop turns after the page painted it: the picture is taken once
  // it has stopped changing.
  fs::path screenshot(const std::string& name) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell_->window().gtk()));
    EXPECT_NE(window, nullptr);
    if (window == nullptr) return {};
    auto take = [&] {
      return gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    };
    auto same = [](GdkPixbuf* a, GdkPixbuf* b) {
      guint na = 0, nb = 0;
      const guint8* pa = gdk_pixbuf_get_pixels_with_length(a, &na);
      const guint8* pb = gdk_pixbuf_get_pixels_with_length(b, &nb);
      return na == nb && std::memcmp(pa, pb, na) == 0;
    };
    // On a busy machine the window can trail the page by seconds: the page paints its state first.
    js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1");
    GdkPixbuf* shot = take();
    for (int stable = 0, turns = 0; shot != nullptr && stable < 3 && turns < 30; ++turns) {
      pump_until([] { return false; }, 100ms);
      GdkPixbuf* next = take();
      stable = next != nullptr && same(shot, next) ? stable + 1 : 0;
      g_object_unref(shot);
      shot = next;
    }
    EXPECT_NE(shot, nullptr);
    if (shot == nullptr) return {};
    const fs::path out = fs::path(TW_APP_SHOT_DIR) / name;
    EXPECT_TRUE(gdk_pixbuf_save(shot, out.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
    return out;
  }

  // A second PC in this process: an engine on the fake platform (its synthetic picture, the real
  // encoder) signed in to the service as `email`, hosting in "ask" mode. Answers its ID.
  std::string start_host(const std::string& email, const std::string& password) {
    control_plane::testing::HttpClient http(service_->base_url(), service_->ca_pem());
    const auto who = control_plane::testing::sign_in(http, email, password);
    engine::EngineOptions o;
    o.data_dir = dir_ / "host" / "data";
    o.version = "0.9.0";
    auto store = crypto::open_secure_store(dir_ / "host" / "secure");
    EXPECT_TRUE(store) << store.error().text();
    if (!store) return {};
    o.secure_store = *store;
    o.platform = std::make_shared<platform::testing::FakePlatform>();
    o.cp_tls.extra_roots_pem = service_->ca_pem();
    o.loopback_candidates = true;
    auto started = engine::Engine::start(std::move(o), runtime_.handle());
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return {};
    host_ = *started;
    EXPECT_TRUE(host_->apply_config_patch(*json::parse(R"({"access_mode":"ask"})")));
    EXPECT_TRUE(host_->attach_account(service_->base_url(), who.access_token, who.user_id));
    EXPECT_TRUE(pump_until(
        [&] {
          auto id = host_->identity();
          return id && id->hosting && id->public_id;
        },
        kLoaded))
        << "the host did not enrol";
    auto id = host_->identity();
    return id && id->public_id ? *id->public_id : std::string();
  }

  // Hosted sessions end before the engine stops: one cancelled while it captures takes the
  // process down.
  void stop_host() {
    if (!host_) return;
    EXPECT_TRUE(pump_until([&] { return engine::testing::host_session_count(*host_) == 0; }, kLoaded));
    auto done = boost::asio::co_spawn(runtime_.handle().executor, host_->shutdown(), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready) << "the host did not stop";
    host_.reset();
  }

  // The host's events so far, kept in `host_events_`; the first of kind T, once it has come.
  template <class T>
  std::optional<T> host_event(std::chrono::milliseconds limit = kLoaded) {
    std::optional<T> found;
    pump_until(
        [&] {
          for (auto& e : host_->poll_events()) host_events_.push_back(std::move(e));
          for (const auto& e : host_events_) {
            if (const auto* x = std::get_if<T>(&e.value)) {
              found = *x;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // Clicks the first element `selector` matches.
  void click(const std::string& selector) {
    EXPECT_EQ(
        js("const e = document.querySelector(" + js_string(selector) + "); if (!e) return 0; e.click(); return 1"), "1")
        << "no " << selector << " in " << js("return document.body.innerText");
  }

  // Opens a screen by its item in the navigation rail.
  void go_to(const std::string& label) {
    EXPECT_EQ(js("const b = [...document.querySelectorAll('nav[aria-label=\"Main\"] button.nav-item')]"
                 "  .find(b => b.querySelector('.nav-label')?.textContent === " +
                 js_string(label) +
                 ");"
                 "if (!b) return 0; b.click(); return 1"),
              "1")
        << "no " << label << " in the navigation";
  }

  // Clicks the button whose text is `text` inside the first element `scope` matches, once there.
  void click_button(const std::string& scope, const std::string& text) {
    const std::string find = "[...document.querySelectorAll(" + js_string(scope + " button") +
                             ")].find(b => b.textContent.trim() === " + js_string(text) + " && !b.disabled)";
    ASSERT_EQ(await_in_page(find + " !== undefined"), "true")
        << "no button " << text << " in " << scope << ": " << js("return document.body.innerText");
    js("(" + find + ").click(); return 1");
  }

  // The text of the first notice that starts with `start`, once shown.
  std::string notice(const std::string& start) {
    return await_in_page(
        "[...document.querySelectorAll('.notice-text p')].map(p => p.textContent).find(t => t.startsWith(" +
        js_string(start) + "))");
  }

  // The button of the entry `name` in the file pane `pane` ("This PC", "Remote PC"), once listed.
  std::string entry(const std::string& pane, const std::string& name) {
    const std::string list = "ul[aria-label=\"Files of " + pane + "\"] button.entry";
    const std::string found = "[...document.querySelectorAll(" + js_string(list) +
                              ")].find(b => b.querySelector('.entry-name')?.textContent === " + js_string(name) + ")";
    EXPECT_EQ(await_in_page(found + " !== undefined"), "true")
        << "no " << name << " in " << pane << ": " << js("return document.body.innerText");
    return found;
  }

  // Opens `path` (absolute) in the file pane `pane` as a person would: a double click on each
  // folder from the root "/" down, each listed before the next.
  void open_folder(const std::string& pane, const fs::path& path) {
    const std::string shown = "document.querySelector('section[aria-label=\"" + pane + "\"] .pane-path').textContent";
    const fs::path below = path.relative_path();
    fs::path at = "/";
    std::string name = "/";
    for (auto part = below.begin();; ++part) {
      js("(" + entry(pane, name) + ").dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return 1");
      ASSERT_EQ(await_in_page(shown + " === " + js_string(at.string())), "true")
          << pane << " did not open " << at << ": " << js("return " + shown);
      if (part == below.end()) break;
      name = part->string();
      at /= *part;
    }
  }

  fs::path dir_;
  engine::Runtime runtime_{4, 2};
  std::shared_ptr<engine::Engine> host_;
  std::vector<engine::EngineEvent> host_events_;
  std::unique_ptr<control_plane::Service> service_;
  AppContext context_;
  std::unique_ptr<GtkShell> shell_;
};

// Start, a refused sign-in whose text the page shows as the service wrote it, then the account's
// sign-in: the engine's one-time password on the home screen and renewed from it, this PC's ID from
// the service, a next start that is still signed in, and the sign-out.
TEST_F(Application, SignsInShowsThisPcsIdStaysSignedInAndSignsOut) {
  const double first_paint_ms = start();
  std::printf("start to first paint: %.0f ms\n", first_paint_ms);
  RecordProperty("start_to_first_paint_ms", static_cast<int>(first_paint_ms));

  const auto& account = service_->accounts().front();
  sign_in(account.email, account.password + "x");
  EXPECT_EQ(await_in_page("document.querySelector('form[aria-label=\"Sign in\"] [role=alert]')?.textContent"),
            js_string("The email address or the password is not right."));

  sign_in(account.email, account.password);
  EXPECT_EQ(await_in_page("document.querySelector(" + js_string(kHome) + ") !== null"), "true")
      << js("return document.body.innerText");
  // The one-time password on the screen is the engine's, and the page's button makes a new one.
  auto& engine = *shell_->state()->engine;
  const std::string otp = "document.querySelector('[aria-label=\"One-time password\"]').textContent";
  const std::string first_otp = await_in_page(otp);
  EXPECT_EQ(first_otp, js_string(engine::testing::one_time_password(engine)));
  js("document.querySelector('button[aria-label=\"New one-time password\"]').click(); return 1");
  const std::string second_otp = await_in_page(otp + " !== " + first_otp + " && " + otp);
  EXPECT_NE(second_otp, first_otp);
  EXPECT_EQ(second_otp, js_string(engine::testing::one_time_password(engine)));

  // The engine enrols this PC; the page shows the ID the service gave it, ready for connections.
  // The page asks for the identity every 15 s, so an enrolment just after its first ask shows late.
  const std::string id_text = "document.querySelector(" + js_string(kHome) + ").textContent";
  const std::string shown = await_in_page("/^\\d{3} \\d{3} \\d{3}$/.test(" + id_text + ") && " + id_text);
  ASSERT_TRUE(std::regex_match(shown, std::regex(R"("\d{3} \d{3} \d{3}")"))) << shown << "\n"
                                                                             << js("return document.body.innerText");
  auto identity = engine.identity();
  ASSERT_TRUE(identity) << identity.error().text();
  ASSERT_TRUE(identity->public_id && identity->device_id);
  std::string digits = shown.substr(1, shown.size() - 2);
  std::erase(digits, ' ');
  EXPECT_EQ(digits, *identity->public_id);
  auto device = service_->device(*identity->device_id);
  ASSERT_TRUE(device) << "the service does not know " << *identity->device_id;
  EXPECT_EQ(device->public_id, *identity->public_id);
  EXPECT_EQ(await_in_page("document.querySelector('.status.ready')?.textContent"), js_string("Ready for connections"));

  // The page gave the engine the account and keeps the sign-in in the native side's secure store.
  const auto attached = engine::testing::signed_in_user(engine);
  ASSERT_TRUE(attached);
  EXPECT_FALSE(attached->empty());
  auto token = shell_->state()->store->get("refresh-token");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_TRUE(token->has_value() && !(*token)->empty());

  const fs::path shot = screenshot("app-signed-in.png");
  std::printf("screenshot: %s\n", shot.c_str());

  // A new start with the same data folder is signed in at once: the page finds the kept token and
  // the service address it used.
  stop();
  start(kHome);
  EXPECT_EQ(js("return document.querySelector(" + js_string(kSignInForm) + ") === null"), "true");
  auto& restarted = *shell_->state()->engine;
  ASSERT_TRUE(pump_until([&] { return engine::testing::signed_in_user(restarted).has_value(); }, kLoaded));
  EXPECT_EQ(engine::testing::signed_in_user(restarted), attached);

  // Signing out forgets the token and takes the account from the engine.
  js("document.querySelector('button[aria-label=\"Sign out\"]').click(); return 1");
  EXPECT_EQ(await_in_page("document.querySelector(" + js_string(kSignInForm) + ") !== null"), "true");
  EXPECT_TRUE(pump_until([&] { return !engine::testing::signed_in_user(restarted).has_value(); }, kLoaded));
  token = shell_->state()->store->get("refresh-token");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_FALSE(token->has_value());
}

// The service stops accepting the engine's access token (as after a restart that forgot the
// sign-ins, or a revoked token): the signaling connection is taken over and its next upgrade is
// refused with 401. The page learns it at its next identity read (every 15 s) and renews the
// sign-in; when the renewal works the PC is reachable again, when it is refused as well the page
// says that the person is signed out.
class SignInRefused : public Application {
protected:
  // Signs in, waits until this PC takes connections, then has the service refuse the engine's
  // next upgrade(s) (`times`, -1: all) and ends its connection. Answers when the engine said so.
  std::chrono::steady_clock::time_point refuse_engine_token(int times) {
    start();
    const auto account = service_->accounts().front();
    sign_in(account.email, account.password);
    EXPECT_EQ(await_in_page("document.querySelector('.status.ready') !== null"), "true")
        << js("return document.body.innerText");
    auto& engine = *shell_->state()->engine;
    const auto id = engine.identity();
    EXPECT_TRUE(id && id->device_id);
    token_before_ = engine::testing::access_token(engine).value_or("");
    // A second connection for the device makes the service close the engine's.
    auto takeover = control_plane::testing::WsClient::connect(service_->base_url(), service_->ca_pem(),
                                                              id ? id->device_id.value_or("") : "",
                                                              engine::testing::access_token(engine).value_or(""));
    EXPECT_TRUE(takeover);
    service_->add_http_fault(control_plane::HttpFault{"GET", "/v1/signal", 401, std::nullopt, 0ms, false, times});
    EXPECT_TRUE(pump_until(
        [&] {
          auto now = engine.identity();
          return !now && now.error().text() == engine::kSignInRefused;
        },
        kLoaded))
        << "the engine did not report the refused sign-in";
    return std::chrono::steady_clock::now();
  }

  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  std::string token_before_;
};

TEST_F(SignInRefused, ThePageRenewsItAndThisPcIsReachableAgain) {
  const auto refused = refuse_engine_token(-1);
  auto& engine = *shell_->state()->engine;
  ASSERT_TRUE(pump_until([&] { return engine::testing::access_token(engine) != token_before_; }, kLoaded))
      << "the page did not attach a renewed token: " << js("return document.body.innerText");
  std::printf("refused sign-in to a renewed one: %.1f s\n", seconds_since(refused));
  EXPECT_LT(seconds_since(refused), 16.0);
  // The service takes tokens again (the stand-in's fault cannot tell the renewed one apart).
  service_->clear_faults();
  ASSERT_TRUE(pump_until([&] { return engine.identity() && engine.identity()->hosting; }, kLoaded));
  EXPECT_EQ(await_in_page("document.querySelector('.status.ready') !== null"), "true")
      << js("return document.body.innerText");
}

TEST_F(SignInRefused, ThePageSaysSignedOutWhenTheRenewalIsRefusedToo) {
  const auto refused = refuse_engine_token(-1);
  service_->add_http_fault(control_plane::HttpFault{"POST", "/v1/auth/refresh", 401, std::nullopt, 0ms, false, -1});
  const std::string form = "document.querySelector(" + js_string(kSignInForm) + ")";
  EXPECT_EQ(await_in_page(form + " !== null && " + form + ".querySelector('[role=alert]')?.textContent"),
            js_string("Your sign-in has expired. Sign in again."))
      << js("return document.body.innerText");
  std::printf("refused sign-in to the signed-out page: %.1f s\n", seconds_since(refused));
  EXPECT_LT(seconds_since(refused), 16.0);
  EXPECT_TRUE(
      pump_until([&] { return !engine::testing::signed_in_user(*shell_->state()->engine).has_value(); }, kLoaded));
  std::printf("screenshot: %s\n", screenshot("app-signed-out-by-service.png").c_str());
}

// The application and a second PC hosting in this process, both signed in to the service.
class ApplicationAndHost : public Application {
protected:
  void SetUp() override { set_up(two_accounts()); }

  static control_plane::ServiceConfig two_accounts() {
    control_plane::ServiceConfig config;
    config.accounts.push_back(control_plane::AccountSeed{"viewer@tarnwick.test", "viewer password", {}, "Viewer"});
    config.accounts.push_back(control_plane::AccountSeed{"host@tarnwick.test", "host password", {}, "Host"});
    return config;
  }
};

// Connecting to another PC by the ID typed into the page: the host is asked and accepts, the page
// shows the session and the surface paints the host's picture over it; a file sent from the files
// screen arrives in the host's folder; the page's Disconnect ends the session on both sides.
TEST_F(ApplicationAndHost, ConnectsByIdShowsTheRemotePictureSendsAFileAndDisconnects) {
  const std::string host_id = start_host("host@tarnwick.test", "host password");
  ASSERT_EQ(host_id.size(), 9u);
  start();
  sign_in("viewer@tarnwick.test", "viewer password");
  ASSERT_EQ(await_in_page("document.querySelector('.status.ready') !== null"), "true")
      << js("return document.body.innerText");

  // The ID typed as digits; the page shows it grouped and connects.
  ASSERT_EQ(js("const form = document.querySelector('form[aria-label=\"Connect to a PC\"]');"
               "const i = form.querySelector('input[aria-label=\"Remote ID\"]'); i.value = " +
               js_string(host_id) +
               ";"
               "i.dispatchEvent(new Event('input', {bubbles: true}));"
               "await new Promise(r => setTimeout(r, 0));"
               "form.requestSubmit(); return i.value"),
            js_string(host_id.substr(0, 3) + " " + host_id.substr(3, 3) + " " + host_id.substr(6)));
  const auto asked = host_event<engine::event::Incoming>();
  ASSERT_TRUE(asked) << "the host was not asked; page: " << js("return document.body.innerText");
  EXPECT_TRUE(js("return document.body.innerText").find("Connecting to") != std::string::npos);
  ASSERT_TRUE(host_->respond_incoming(asked->request, true, {.screen = true, .input = true, .files = true}, false));
  ASSERT_TRUE(host_event<engine::event::HostSessionStarted>());
  ASSERT_EQ(await_in_page("document.querySelector('.screen.session [aria-label=\"Remote screen\"]') !== null"), "true")
      << js("return document.body.innerText");

  // The surface over the video area shows the host's picture: red grows with x, green with y,
  // no blue (a white bar moves across it, so a frame where it covers a sample is skipped). The
  // area is measured again with every look, since the page may still be laying out the screen.
  GtkWidget* toplevel = GTK_WIDGET(shell_->window().gtk());
  struct Sample {
    int x, y;  // in the host's picture
  };
  const Sample samples[] = {{40, 40}, {200, 40}, {40, 200}, {200, 200}};
  std::string seen;
  const bool painted = pump_until(
      [&] {
        const std::string area =
            js("await new Promise(r => requestAnimationFrame(() => r()));"
               "const r = document.querySelector('[aria-label=\"Remote screen\"]').getBoundingClientRect();"
               "return [r.left, r.top, r.width, r.height].map(Math.round).join(' ')");
        int ax = 0, ay = 0, aw = 0, ah = 0;
        if (std::sscanf(area.c_str(), "\"%d %d %d %d\"", &ax, &ay, &aw, &ah) != 4 || aw <= 0 || ah <= 0) {
          seen = "no video area: " + area;
          return false;
        }
        int vx = 0, vy = 0;
        if (!gtk_widget_translate_coordinates(GTK_WIDGET(shell_->view()), toplevel, 0, 0, &vx, &vy)) return false;
        // The 640 x 360 picture fitted into the area, centred.
        const double scale = std::min(aw / 640.0, ah / 360.0);
        const double px = vx + ax + (aw - 640 * scale) / 2, py = vy + ay + (ah - 360 * scale) / 2;
        GdkWindow* window = gtk_widget_get_window(toplevel);
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
        if (shot == nullptr) return false;
        const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        const guint8* pixels = gdk_pixbuf_get_pixels(shot);
        bool all = true;
        seen = "area " + area + ": ";
        for (const auto& s : samples) {
          const int x = static_cast<int>(px + (s.x + 0.5) * scale), y = static_cast<int>(py + (s.y + 0.5) * scale);
          if (x < 0 || y < 0 || x >= gdk_pixbuf_get_width(shot) || y >= gdk_pixbuf_get_height(shot)) {
            all = false;
            continue;
          }
          const guint8* p = pixels + y * stride + x * channels;
          char text[48];
          std::snprintf(text, sizeof text, "(%d,%d)=#%02x%02x%02x ", s.x, s.y, p[0], p[1], p[2]);
          seen += text;
          all = all && std::abs(p[0] - s.x) < 40 && std::abs(p[1] - s.y) < 40 && p[2] < 40;
        }
        g_object_unref(shot);
        return all;
      },
      kLoaded);
  EXPECT_TRUE(painted) << "not the host's picture at " << seen;
  std::printf("screenshot: %s\n", screenshot("app-session.png").c_str());

  // A file sent from this PC's pane into a folder of the remote pane.
  fs::create_directories(dir_ / "out");
  fs::create_directories(dir_ / "in");
  const std::string body = "a file for the other PC\n";
  std::ofstream(dir_ / "out" / "note.txt") << body;
  click(".toolbar button[aria-label=\"Files\"]");
  open_folder("This PC", dir_ / "out");
  js("(" + entry("This PC", "note.txt") + ").click(); return 1");
  open_folder("Remote PC", dir_ / "in");
  ASSERT_EQ(await_in_page("[...document.querySelectorAll('.pane-actions button')].find(b => b.textContent.trim() === "
                          "'Send' && !b.disabled) !== undefined"),
            "true");
  js("[...document.querySelectorAll('.pane-actions button')].find(b => b.textContent.trim() === 'Send').click(); "
     "return 1");
  EXPECT_EQ(await_in_page("document.querySelector('li.transfer.done[aria-label=\"Sending note.txt\"]') !== null"),
            "true")
      << js("return document.querySelector('.transfers').innerText");
  std::ifstream arrived(dir_ / "in" / "note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arrived), {}), body);
  // The remote pane lists the folder again once the file is in it.
  entry("Remote PC", "note.txt");
  std::printf("screenshot: %s\n", screenshot("app-files.png").c_str());

  // Back to the session by its tab, and its Disconnect button.
  click(".nav-tab button.nav-item");
  ASSERT_EQ(await_in_page("document.querySelector('.screen.session') !== null"), "true");
  js("[...document.querySelectorAll('.toolbar button')].find(b => b.textContent.trim() === 'Disconnect').click(); "
     "return 1");
  const auto ended = host_event<engine::event::HostSessionEnded>();
  ASSERT_TRUE(ended) << "the host's session did not end";
  // The page leaves the session on the engine's "session-ended", and says so.
  EXPECT_EQ(await_in_page(
                "document.querySelector('.screen.session') === null && document.querySelector('.nav-tab') === null"),
            "true");
  const std::string peer =
      "Fake PC (" + host_id.substr(0, 3) + " " + host_id.substr(3, 3) + " " + host_id.substr(6) + ")";
  const std::string notice =
      await_in_page("[...document.querySelectorAll('.notice-text p')].map(p => p.textContent).find(t => t.startsWith(" +
                    js_string("The session with " + peer + " ended: ") + "))");
  EXPECT_EQ(notice, js_string("The session with " + peer + " ended: you disconnected"))
      << js("return document.body.innerText");
  // The viewer's goodbye on the connection and the service's end notice race to the host; either
  // one ends the session, and its reason is the one that came first.
  EXPECT_TRUE(ended->reason == "viewer left" || ended->reason == "the other side ended the session") << ended->reason;
  EXPECT_TRUE(
      pump_until([&] { return engine::testing::viewer_session_count(*shell_->state()->engine) == 0; }, kLoaded));
  EXPECT_TRUE(pump_until([&] { return engine::testing::host_session_count(*host_) == 0; }, kLoaded));
}

// The same, with the service offering a newer version signed by a key that is not the program's
// release key.
class ApplicationScreens : public ApplicationAndHost {
protected:
  void SetUp() override {
    auto config = two_accounts();
    auto key = crypto::SigningKey::generate();
    ASSERT_TRUE(key);
    config.release_key = std::move(*key);
    config.release_label = "tarnwick-release-v1";
    config.offer = control_plane::UpdateOfferSpec{"0.9.1", "https://127.0.0.1:9/tarnwick-0.9.1-linux-x86_64.tar.gz",
                                                  std::string(64, 'a'), 1000};
    set_up(std::move(config));
  }
};

// A UDP socket on the wake-up port 9 of every address of this machine; -1 when it cannot have it.
int wake_listener() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(9);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The screens beyond the first session, each against the engine and the service: the update the
// service offers (refused by the native side with its own text), a PC added to the address book
// and connected to from there, a recording of that session listed and deleted, the account's
// devices with a wake-up sent to an offline one, and a setting that the engine keeps for the next
// start.
TEST_F(ApplicationScreens, WalksUpdatesAddressBookRecordingsDevicesAndSettings) {
  const std::string host_id = start_host("host@tarnwick.test", "host password");
  ASSERT_EQ(host_id.size(), 9u);
  ASSERT_TRUE(host_->apply_config_patch(*json::parse(R"({"allow_recording":true})")));
  // Another PC of the viewer's account, enrolled with its wake-up address and offline since.
  control_plane::testing::HttpClient http(service_->base_url(), service_->ca_pem());
  const auto viewer = control_plane::testing::sign_in(http, "viewer@tarnwick.test", "viewer password");
  const control_plane::testing::Device office;
  const auto enrolled =
      http.post("/v1/devices", office.enrolment(viewer.user_id, control_plane::testing::unix_time(), "Office PC"),
                viewer.access_token);
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  ASSERT_EQ(
      http.call("PATCH", "/v1/devices/" + enrolled.text("id"), R"({"mac":"02:11:22:33:44:55"})", viewer.access_token)
          .status,
      200);

  start();
  sign_in("viewer@tarnwick.test", "viewer password");
  ASSERT_EQ(await_in_page("document.querySelector('.status.ready') !== null"), "true")
      << js("return document.body.innerText");

  // Updates: the offer checked at sign-in, and its installation refused before any download.
  EXPECT_EQ(await_in_page("document.querySelector('.update-banner strong')?.textContent"),
            js_string("Tarnwick 0.9.1 is available"));
  click_button(".update-banner", "Install and restart");
  EXPECT_EQ(await_in_page("document.querySelector('.update-banner [role=alert]')?.textContent"),
            js_string("this update is not signed by the Tarnwick release key and will not be installed"));
  std::printf("screenshot: %s\n", screenshot("app-update.png").c_str());
  click_button(".update-banner", "Later");

  // The address book: the host's PC added by its ID, kept by the service, and connected to.
  go_to("Address book");
  ASSERT_EQ(js("const form = document.querySelector('form[aria-label=\"Add a PC\"]');"
               "const set = (sel, v) => { const i = form.querySelector(sel); i.value = v;"
               "  i.dispatchEvent(new Event('input', {bubbles: true})); };"
               "set('input[aria-label=ID]', " +
               js_string(host_id) +
               "); set('input[aria-label=Name]', 'Host PC');"
               "await new Promise(r => setTimeout(r, 0)); form.requestSubmit(); return 1"),
            "1");
  const std::string contact = "li[aria-label=\"Host PC\"]";
  ASSERT_EQ(await_in_page("document.querySelector(" + js_string(contact) + ") !== null"), "true")
      << js("return document.body.innerText");
  const auto contacts = http.get("/v1/address-book", viewer.access_token);
  EXPECT_NE(contacts.body.find(host_id), std::string::npos) << contacts.body;
  std::printf("screenshot: %s\n", screenshot("app-address-book.png").c_str());
  click_button(contact, "Connect");
  const auto asked = host_event<engine::event::Incoming>();
  ASSERT_TRUE(asked) << "the host was not asked; page: " << js("return document.body.innerText");
  ASSERT_TRUE(host_->respond_incoming(asked->request, true, {.screen = true, .input = true}, false));
  ASSERT_EQ(await_in_page("document.querySelector('.screen.session [aria-label=\"Remote screen\"]') !== null"), "true")
      << js("return document.body.innerText");

  // A recording of the session: started and stopped from the toolbar, then on the recordings
  // screen until deleted.
  auto& engine = *shell_->state()->engine;
  // The host has six seconds to answer; on a machine as loaded as a sanitizer run beside other
  // work it may take longer ("did not answer"), and the button is there to ask again.
  std::string recording;
  for (int attempt = 0; attempt < 3 && recording != "true"; ++attempt) {
    click(".toolbar button[aria-label=\"Record this session\"]");
    recording = await_in_page("document.querySelector('.tag.rec') !== null", std::chrono::seconds(30));
  }
  ASSERT_EQ(recording, "true") << js("return document.body.innerText");
  // Frames reach the recording's file before it is stopped.
  const fs::path recordings = engine::testing::recordings_folder(engine);
  auto recorded = [&] {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(recordings, ec))
      if (f.path().extension() != ".json") bytes += f.file_size(ec);
    return bytes;
  };
  ASSERT_TRUE(pump_until([&] { return recorded() > 0; }, kLoaded)) << "nothing was recorded in " << recordings;
  click(".toolbar button[aria-label=\"Stop recording\"]");
  EXPECT_EQ(notice("The recording"), js_string("The recording was saved. Find it under Recordings."));
  click_button(".toolbar", "Disconnect");
  ASSERT_TRUE(host_event<engine::event::HostSessionEnded>());

  go_to("Recordings");
  const std::string rows = "document.querySelectorAll('table[aria-label=Recordings] tbody tr')";
  ASSERT_EQ(await_in_page(rows + ".length === 1"), "true") << js("return document.body.innerText");
  EXPECT_EQ(js("return " + rows + "[0].querySelector('strong').textContent"), js_string("Fake PC"));
  EXPECT_EQ(js("return " + rows + "[0].querySelector('.tag.warn') === null"), "true") << "the recording is unfinished";
  std::printf("screenshot: %s\n", screenshot("app-recordings.png").c_str());
  click_button("table[aria-label=Recordings]", "Delete");
  click_button("[role=dialog]", "Delete");
  EXPECT_EQ(await_in_page("document.querySelector('.screen.recordings')?.innerText.includes('No recordings yet')"),
            "true");
  EXPECT_TRUE(engine.list_recordings().empty());

  // Devices: this PC and the offline one, woken by a magic packet on the local network.
  go_to("Devices");
  const std::string office_entry = "li.device[aria-label=\"Office PC\"]";
  ASSERT_EQ(await_in_page("document.querySelector(" + js_string(office_entry + " .dot.offline") + ") !== null"), "true")
      << js("return document.body.innerText");
  EXPECT_EQ(await_in_page("[...document.querySelectorAll('li.device')].some(d => "
                          "d.querySelector('.tag.ok')?.textContent === 'This PC')"),
            "true");
  const int listener = wake_listener();
  if (listener < 0) std::printf("port 9 is not free: the magic packet is not looked for\n");
  click_button(office_entry, "Wake");
  EXPECT_TRUE(
      std::regex_match(notice("Wake-up sent to"), std::regex(R"("Wake-up sent to Office PC \(\d+ networks?\)\.")")));
  if (listener >= 0) {
    std::array<std::uint8_t, 102> expected{};
    std::fill_n(expected.begin(), 6, 0xFF);
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t mac[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
      std::copy(std::begin(mac), std::end(mac), expected.begin() + 6 + 6 * i);
    }
    std::array<std::uint8_t, 200> got{};
    ssize_t n = -1;
    EXPECT_TRUE(pump_until([&] { return (n = ::recv(listener, got.data(), got.size(), 0)) >= 0; }, kLoaded))
        << "no wake-up packet on port 9";
    EXPECT_EQ(n, 102);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
    ::close(listener);
  }
  std::printf("screenshot: %s\n", screenshot("app-devices.png").c_str());

  // Settings: the quality offered to viewers goes to the engine, which has it at the next start.
  go_to("Settings");
  const std::string quality =
      "[...document.querySelectorAll('.screen.settings label.field')]"
      ".find(f => f.textContent.startsWith('Picture quality offered'))?.querySelector('select')";
  ASSERT_EQ(await_in_page(quality + "?.value"), js_string("balanced"));
  js("const s = " + quality +
     "; s.scrollIntoView({block: 'center'}); s.value = 'quality'; s.dispatchEvent(new Event('change', {bubbles: "
     "true})); return 1");
  EXPECT_TRUE(pump_until([&] { return engine.config().quality == engine::QualityPreset::quality; }, kLoaded));
  std::printf("screenshot: %s\n", screenshot("app-settings.png").c_str());
  stop();
  start(kHome);
  EXPECT_EQ(shell_->state()->engine->config().quality, engine::QualityPreset::quality);
  go_to("Settings");
  EXPECT_EQ(await_in_page(quality + "?.value === 'quality' && 'quality'"), js_string("quality"));
}

}  // namespace
}  // namespace tw::shell
