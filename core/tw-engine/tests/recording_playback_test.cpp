// A web view under Xvfb plays a recording through the "twrec" scheme: a page of the app's own
// scheme reads the recording's URL, which the scheme answers from `recordings_protocol` on a
// thread of its own as the shell does, and plays the stream from memory in a video element.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "recording_support.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/engine/recording_scheme.hpp"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using namespace tw::engine::testing;

/// What the scheme saw, for the checks after playback.
struct SchemeLog {
  std::mutex mutex;
  std::vector<std::uint16_t> statuses;
};

struct Scheme {
  RecordingCache cache;
  RecordingLoader load;
  SchemeLog log;
};

struct Pending {
  WebKitURISchemeRequest* request;
  SchemeResponse response;
};

gboolean finish_on_main(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const SchemeResponse& r = pending->response;
  // The body is sent straight from the shared decrypted copy, which the stream keeps alive.
  auto* owner = new std::shared_ptr<const std::vector<std::uint8_t>>(r.owner);
  GBytes* bytes = g_bytes_new_with_free_func(r.body.data(), r.body.size(),
                                             [](gpointer p) { delete static_cast<decltype(owner)>(p); }, owner);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, r.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(pending->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(pending->request);
  delete pending;
  return G_SOURCE_REMOVE;
}

void on_twrec(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<Scheme*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> range;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(h, "Range")) range = value;
  }
  g_object_ref(request);
  std::thread([scheme, request, path = std::move(path), range = std::move(range)] {
    auto response = recordings_protocol(scheme->cache, scheme->load, path,
                                        range ? std::optional<std::string_view>(*range) : std::nullopt);
    {
      std::lock_guard lock(scheme->log.mutex);
      scheme->log.statuses.push_back(response.status);
    }
    g_main_context_invoke(nullptr, finish_on_main, new Pending{request, std::move(response)});
  }).detach();
}

void on_app_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* html = static_cast<const std::string*>(data);
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(html->c_str()), static_cast<gssize>(html->size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(html->size()), "text/html");
  g_object_unref(stream);
}

struct Outcome {
  std::string title;
  GMainLoop* loop = nullptr;
};

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* outcome = static_cast<Outcome*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (title == nullptr) return;
  const std::string_view t(title);
  if (t.starts_with("played") || t.starts_with("error")) {
    outcome->title = title;
    g_main_loop_quit(outcome->loop);
  }
}

class Playback : public RecordingDir {};

TEST_F(Playback, VideoElementPlaysATwrecUrl) {
  // A recording of three seconds from the real encoder.
  auto recorder = create_recording(location_, "Desk", "1");
  ASSERT_TRUE(recorder) << recorder.error().text();
  TestEncoder encoder(320, 240, 1'000'000);
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(recorder->record_access_unit(encoder.next(i % 30 == 0)));
  auto info = recorder->finish();
  ASSERT_TRUE(info && *info);
  const std::string id = (*info)->id;

  auto x = capture::testing::XServer::start_xvfb(1024, 768);
  ASSERT_TRUE(x) << x.error().text();
  ::setenv("DISPLAY", x->display().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  Scheme scheme;
  const RecordingsLocation location = location_;
  scheme.load = [location](std::string_view rid) { return open_recording(location, rid, kPlaybackLimit); };
  const std::string page =
      "<!doctype html><html><body><video id=v muted playsinline></video><script>"
      "const v = document.getElementById('v');"
      "v.onerror = () => { document.title = 'error ' + (v.error ? v.error.code + ' ' + v.error.message : ''); };"
      // Past 1.5 s a pixel away from the moving bar shows the test picture's gradient.
      "v.ontimeupdate = () => {"
      "  if (v.currentTime < 1.5 || v.currentTime > 2.3) return;"
      "  const c = document.createElement('canvas'); c.width = 320; c.height = 240;"
      "  const g = c.getContext('2d'); g.drawImage(v, 0, 0);"
      "  const p = g.getImageData(160, 200, 1, 1).data;"
      "  v.ontimeupdate = null;"
      "  v.onended = () => {"
      "    document.title = 'played ' + v.videoWidth + 'x' + v.videoHeight + ' pixel ' + p[0] + ',' + p[1] + ',' + p[2]"
      "      + ' to ' + v.currentTime.toFixed(1);"
      "  };"
      "};"
      // The media player of this web view loads only http, https and blob addresses, so the page
      // fetches the stream through the scheme and plays it from memory as a blob.
      "fetch('twrec://localhost/" + id + ".mp4')"
      "  .then(r => r.ok ? r.blob() : r.text().then(t => { throw new Error(r.status + ' ' + t); }))"
      "  .then(b => { v.src = URL.createObjectURL(b); return v.play(); })"
      "  .catch(e => { document.title = 'error play ' + e; });"
      "</script></body></html>";

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "twrec", on_twrec, &scheme, nullptr);
  webkit_web_context_register_uri_scheme(context, "tarnwick", on_app_page, const_cast<std::string*>(&page), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* s : {"tarnwick", "twrec"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  // The app's page reads the recordings scheme across origins.
  const gchar* cors_allowed[] = {"twrec://*/*", nullptr};
  webkit_web_view_set_cors_allowlist(view, cors_allowed);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  Outcome outcome;
  outcome.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &outcome);
  g_timeout_add_seconds(60, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                        outcome.loop);
  webkit_web_view_load_uri(view, "tarnwick://localhost/index.html");
  g_main_loop_run(outcome.loop);

  // "played 320x240 pixel R,G,B to T"
  unsigned w = 0, h = 0, red = 0, green = 0, blue = 0;
  double end = 0;
  ASSERT_EQ(std::sscanf(outcome.title.c_str(), "played %ux%u pixel %u,%u,%u to %lf", &w, &h, &red, &green, &blue, &end),
            6)
      << outcome.title;
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
  // The gradient at (160, 200): blue 127, green 212, red 64 (up to the codec's loss).
  EXPECT_NEAR(red, 64, 12);
  EXPECT_NEAR(green, 212, 12);
  EXPECT_NEAR(blue, 127, 12);
  EXPECT_NEAR(end, 3.0, 0.1) << "played to the end";
  {
    std::lock_guard lock(scheme.log.mutex);
    EXPECT_FALSE(scheme.log.statuses.empty());
    for (std::uint16_t status : scheme.log.statuses) EXPECT_TRUE(status == 200 || status == 206) << status;
  }
  gtk_widget_destroy(window);
  g_object_unref(context);
  g_main_loop_unref(outcome.loop);
}

}  // namespace
}  // namespace tw::engine
