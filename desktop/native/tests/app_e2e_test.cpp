// The whole application on a private Xvfb against the stand-in service on loopback: the window
// layer with the built front end, the engine on the X11 platform, set up as the program sets
// itself up. The page is driven through its own form, as a person would fill it in.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "app_frontend.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/run.hpp"
#include "shell/startup.hpp"
#include "tw/control_plane/service.hpp"
#include "tw/engine/engine.hpp"
#include "tw/common/json_writer.hpp"
#include "tw/engine/runtime.hpp"
#include "web_test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_js;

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
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-app-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    auto service = control_plane::Service::start({});
    ASSERT_TRUE(service) << service.error().text();
    service_ = std::move(*service);
    ASSERT_FALSE(service_->accounts().empty());
  }

  void TearDown() override {
    stop();
    service_.reset();
    fs::remove_all(dir_);
  }

  // Ends the application as its process end would, keeping its data folder.
  void stop() {
    if (shell_ == nullptr) return;
    // The engine's tasks hold it until it shuts down.
    if (auto state = shell_->state(); state && state->engine) {
      auto done = boost::asio::co_spawn(runtime_.handle().executor, state->engine->shutdown(),
                                        boost::asio::use_future);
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
    auto hidden = setup_app(*shell_, env, args, runtime_.handle());
    EXPECT_TRUE(hidden) << hidden.error().text();
    EXPECT_FALSE(hidden.value_or(true));
    shell_->start(false);
    EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(shell_->view()); }));
    // The screen in the document, then the frame that shows it.
    const std::string found = "document.querySelector(" + js_string(screen) + ")";
    const std::string shown = js("for (let i = 0; i < 3000 && !" + found + "; ++i)"
                                 "  await new Promise(r => setTimeout(r, 5));"
                                 "await new Promise(r => requestAnimationFrame(() => r()));"
                                 "return " + found + " !== null;");
    EXPECT_EQ(shown, "true") << "no " << screen << " in " << js("return document.body.innerText");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

  std::string js(const std::string& body) { return run_js(shell_->view(), body); }

  // Fills the sign-in form as typing does (the page reads its fields' input events) and sends it.
  void sign_in(std::string_view email, std::string_view password) {
    const std::string out = js(
        "const form = document.querySelector('form[aria-label=\"Sign in\"]');"
        "const set = (sel, v) => { const i = form.querySelector(sel); i.value = v;"
        "  i.dispatchEvent(new Event('input', {bubbles: true})); };"
        "set('input[type=url]', " + js_string(service_->base_url()) + ");"
        "set('input[type=email]', " + js_string(email) + ");"
        "set('input[type=password]', " + js_string(password) + ");"
        "await new Promise(r => setTimeout(r, 0));"
        "form.requestSubmit(); return 1;");
    ASSERT_EQ(out, "1");
  }

  // Waits in the page until `expr` is truthy (or about `limit` passed); answers its last value.
  std::string await_in_page(const std::string& expr, std::chrono::milliseconds limit = 20s) {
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

  fs::path dir_;
  engine::Runtime runtime_{4, 2};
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
  EXPECT_EQ(first_otp, js_string(engine.one_time_password()));
  js("document.querySelector('button[aria-label=\"New one-time password\"]').click(); return 1");
  const std::string second_otp = await_in_page(otp + " !== " + first_otp + " && " + otp);
  EXPECT_NE(second_otp, first_otp);
  EXPECT_EQ(second_otp, js_string(engine.one_time_password()));

  // The engine enrols this PC; the page shows the ID the service gave it, ready for connections.
  // The page asks for the identity every 15 s, so an enrolment just after its first ask shows late.
  const std::string id_text = "document.querySelector(" + js_string(kHome) + ").textContent";
  const std::string shown = await_in_page("/^\\d{3} \\d{3} \\d{3}$/.test(" + id_text + ") && " + id_text, 40s);
  ASSERT_TRUE(std::regex_match(shown, std::regex(R"("\d{3} \d{3} \d{3}")")))
      << shown << "\n" << js("return document.body.innerText");
  auto identity = engine.identity();
  ASSERT_TRUE(identity) << identity.error().text();
  ASSERT_TRUE(identity->public_id && identity->device_id);
  std::string digits = shown.substr(1, shown.size() - 2);
  std::erase(digits, ' ');
  EXPECT_EQ(digits, *identity->public_id);
  auto device = service_->device(*identity->device_id);
  ASSERT_TRUE(device) << "the service does not know " << *identity->device_id;
  EXPECT_EQ(device->public_id, *identity->public_id);
  EXPECT_EQ(await_in_page("document.querySelector('.status.ready')?.textContent"),
            js_string("Ready for connections"));

  // The page gave the engine the account and keeps the sign-in in the native side's secure store.
  const auto attached = engine.account().get();
  ASSERT_TRUE(attached);
  EXPECT_FALSE(attached->user_id.empty());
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
  ASSERT_TRUE(pump_until([&] { return restarted.account().get().has_value(); }, 20s));
  EXPECT_EQ(restarted.account().get()->user_id, attached->user_id);

  // Signing out forgets the token and takes the account from the engine.
  js("document.querySelector('button[aria-label=\"Sign out\"]').click(); return 1");
  EXPECT_EQ(await_in_page("document.querySelector(" + js_string(kSignInForm) + ") !== null"), "true");
  EXPECT_TRUE(pump_until([&] { return !restarted.account().get().has_value(); }, 20s));
  token = shell_->state()->store->get("refresh-token");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_FALSE(token->has_value());
}

}  // namespace
}  // namespace tw::shell
