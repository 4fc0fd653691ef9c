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
  GBytes* bytes = g_bytes_new_with_free_func(
      r.body.data(), r.body.size(), [](gpointer p) { delete static_cast<decltype(owner)>(p); }, owner);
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
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_strdup(html->c_str()), static_cast<gssize>(html->size()), g_free);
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

/// A web view of the app's own scheme under one Xvfb for the suite, whose page reads recordings
/// through the "twrec" scheme.
class Playback : public RecordingDir {
protected:
  static void SetUpTestSuite() {
    auto x = capture::testing::XServer::start_xvfb(1024, 768);
    ASSERT_TRUE(x) << x.error().text();
    x_ = new capture::testing::XServer(std::move(*x));
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  /// A recording of `frames` access units from the real encoder at 320 × 240, 30 fps, with a key
  /// frame every `key_every`.
  std::string recorded(int frames, int key_every) {
    auto recorder = create_recording(location_, "Desk", "1");
    EXPECT_TRUE(recorder) << recorder.error().text();
    if (!recorder) return {};
    TestEncoder encoder(320, 240, 1'000'000);
    for (int i = 0; i < frames; ++i) EXPECT_TRUE(recorder->record_access_unit(encoder.next(i % key_every == 0)));
    auto info = recorder->finish();
    EXPECT_TRUE(info && *info);
    return info && *info ? (*info)->id : std::string();
  }

  /// Runs `script` in a page of the app with a video element `v` whose stream is fetched from
  /// the scheme for `id`; the page's title once it starts with "played" or "error".
  std::string play(const std::string& id, const std::string& script) {
    Scheme scheme;
    const RecordingsLocation location = location_;
    scheme.load = [location](std::string_view rid) { return open_recording(location, rid, kPlaybackLimit); };
    const std::string page =
        "<!doctype html><html><body><video id=v muted playsinline></video><script>"
        "const v = document.getElementById('v');"
        "v.onerror = () => { document.title = 'error ' + (v.error ? v.error.code + ' ' + v.error.message : ''); };"
        "function pixel(x, y) {"
        "  const c = document.createElement('canvas'); c.width = 320; c.height = 240;"
        "  const g = c.getContext('2d'); g.drawImage(v, 0, 0);"
        "  const p = g.getImageData(x, y, 1, 1).data; return p[0] + ',' + p[1] + ',' + p[2];"
        "}" +
        script +
        // The media player of this web view loads only http, https and blob addresses, so the page
        // fetches the stream through the scheme and plays it from memory as a blob.
        "fetch('twrec://localhost/" + id +
        ".mp4')"
        "  .then(r => r.ok ? r.blob() : r.text().then(t => { throw new Error(r.status + ' ' + t); }))"
        "  .then(b => { v.src = URL.createObjectURL(b); start(); })"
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
    const guint limit = g_timeout_add_seconds(
        120,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        outcome.loop);
    webkit_web_view_load_uri(view, "tarnwick://localhost/index.html");
    g_main_loop_run(outcome.loop);
    if (!outcome.title.empty()) g_source_remove(limit);
    {
      std::lock_guard lock(scheme.log.mutex);
      EXPECT_FALSE(scheme.log.statuses.empty());
      for (std::uint16_t status : scheme.log.statuses) EXPECT_TRUE(status == 200 || status == 206) << status;
    }
    gtk_widget_destroy(window);
    g_object_unref(context);
    g_main_loop_unref(outcome.loop);
    return outcome.title;
  }

  static capture::testing::XServer* x_;
};

capture::testing::XServer* Playback::x_ = nullptr;

TEST_F(Playback, VideoElementPlaysATwrecUrl) {
  const std::string id = recorded(90, 30);
  // Past 1.5 s a pixel away from the moving bar shows the test picture's gradient.
  const std::string script =
      "function start() {"
      "  v.ontimeupdate = () => {"
      "    if (v.currentTime < 1.5 || v.currentTime > 2.3) return;"
      "    const p = pixel(160, 200);"
      "    v.ontimeupdate = null;"
      "    v.onended = () => {"
      "      document.title = 'played ' + v.videoWidth + 'x' + v.videoHeight + ' pixel ' + p"
      "        + ' to ' + v.currentTime.toFixed(1);"
      "    };"
      "  };"
      "  v.play();"
      "}";
  const std::string title = play(id, script);

  // "played 320x240 pixel R,G,B to T"
  unsigned w = 0, h = 0, red = 0, green = 0, blue = 0;
  double end = 0;
  ASSERT_EQ(std::sscanf(title.c_str(), "played %ux%u pixel %u,%u,%u to %lf", &w, &h, &red, &green, &blue, &end), 6)
      << title;
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
  // The gradient at (160, 200): blue 127, green 212, red 64 (up to the codec's loss).
  EXPECT_NEAR(red, 64, 12);
  EXPECT_NEAR(green, 212, 12);
  EXPECT_NEAR(blue, 127, 12);
  EXPECT_NEAR(end, 3.0, 0.1) << "played to the end";
}

TEST_F(Playback, ALongRecordingShowsItsLengthAndSeeks) {
  // Ten seconds, a key frame every three. The player used to read the first fragment's two
  // seconds as the whole length, and a seek past them ended the video.
  const std::string id = recorded(300, 90);
  // Frame 195 (6.5 s) has the moving bar at x 280 to 295, frame 180 (the key frame before it)
  // at 160 to 175: the pixels show which picture the seek landed on.
  const std::string script =
      "function start() {"
      "  let length = 0;"
      "  v.onloadedmetadata = () => { length = v.duration; v.currentTime = 6.51; };"
      "  v.onseeked = () => {"
      "    v.onseeked = null;"
      "    const at = v.currentTime, bar = pixel(288, 120), before = pixel(168, 120);"
      "    v.onended = () => {"
      "      document.title = 'played length ' + length.toFixed(3) + ' at ' + at.toFixed(3) + ' bar ' + bar"
      "        + ' before ' + before + ' to ' + v.currentTime.toFixed(3);"
      "    };"
      "    v.play();"
      "  };"
      "}";
  const std::string title = play(id, script);

  double length = 0, at = 0, end = 0;
  unsigned bar[3] = {}, before[3] = {};
  ASSERT_EQ(std::sscanf(title.c_str(), "played length %lf at %lf bar %u,%u,%u before %u,%u,%u to %lf", &length, &at,
                        &bar[0], &bar[1], &bar[2], &before[0], &before[1], &before[2], &end),
            9)
      << title;
  EXPECT_NEAR(length, 10.0, 0.01);
  EXPECT_NEAR(at, 6.51, 0.01);
  // The bar is white; the picture around it the gradient, red 64 there.
  EXPECT_GT(bar[0], 200u) << "the picture of 6.5 s";
  EXPECT_LT(before[0], 120u) << "not the key frame before it";
  EXPECT_NEAR(end, length, 0.1) << "played on from the seek to the end";
}

}  // namespace
}  // namespace tw::engine
