#pragma once
// A private Xvfb for the process, GTK on it, and helpers that drive the real web view: running
// script in the page and pumping the main loop until something holds.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tw/capture/testing/x_server.hpp"
#include "tw/common/json.hpp"

namespace tw::shell::testing {

/// Starts Xvfb and GTK once for the test program.
class XEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    auto server = capture::testing::XServer::start_xvfb(1280, 800);
    ASSERT_TRUE(server) << server.error().text();
    server_.emplace(std::move(*server));
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    // No session bus: the notification area is absent unless a test provides one.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", (server_->dir() / "runtime").c_str(), 1);
    std::filesystem::create_directories(server_->dir() / "runtime");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override { server_.reset(); }
  static const capture::testing::XServer& server() { return *server_; }

private:
  static inline std::optional<capture::testing::XServer> server_;
};

/// Runs the main loop until `done` holds or the deadline passes (answers `done()`). The default
/// deadline is what a step may take on a loaded machine under the sanitizers.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A timer wakes the loop so that the deadline is seen even when nothing else happens. Its
  // priority is the lowest: an iteration runs only the most urgent sources that are ready, and
  // when a look at `done` takes longer than the timer's period (a screenshot on a loaded
  // machine), a timer of the default priority would be ready every time and starve redrawing.
  const guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  // The answer is the look that ended the wait: a condition that holds for a moment (a picture
  // between two frames) may no longer hold at a second look.
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

/// Runs the body of an async function in the page; answers the JSON of its result or
/// "exception: " and the message.
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
  };
  // Shared with the answer, which may come after this gives up waiting.
  auto out = std::make_shared<Out>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
        Out* o = held->get();
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v == nullptr) {
          o->text = std::string("exception: ") + (error ? error->message : "?");
          g_clear_error(&error);
        } else {
          char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          o->text = json != nullptr ? json : "undefined";
          g_free(json);
          g_object_unref(v);
        }
        o->done = true;
      },
      new std::shared_ptr<Out>(out));
  EXPECT_TRUE(pump_until([&] { return out->done; })) << "script did not finish: " << body;
  return out->text;
}

/// Calls a command through the real bridge as the page does: {"ok": result} or {"error": text}.
inline std::string call(WebKitWebView* view, const std::string& cmd, const std::string& args_json = "{}") {
  return run_js(view, "try { return {ok: await window.webkit.messageHandlers.tw.postMessage({cmd: " + std::string("'") +
                          cmd + "', args: " + args_json + "})}; } catch (e) { return {error: e.message}; }");
}

/// The two JSON texts hold the same value (the view does not keep an object's key order).
inline ::testing::AssertionResult same_json(const std::string& got, const std::string& want) {
  auto g = json::parse(got);
  auto w = json::parse(want);
  if (g && w && *g == *w) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << "\nwant " << want;
}

}  // namespace tw::shell::testing
