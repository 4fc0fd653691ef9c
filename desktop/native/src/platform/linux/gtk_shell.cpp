#include "platform/linux/gtk_shell.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <pthread.h>

#include <fstream>
#include <optional>
#include <list>

#include "platform/linux/notification_area.hpp"
#include "shell/access_table.hpp"
#include "shell/crash_log.hpp"
#include "shell/frontend.hpp"
#include "surface/surface.hpp"
#include "tw/common/json.hpp"

namespace tw::shell {
namespace {

// Marks the page's title bar: a primary press there moves the window, the second press of a
// double click toggles maximized. Presses on clickable elements never start a drag.
constexpr const char* kDragRegionScript = R"JS((() => {
  const clickable = 'button,a,input,select,textarea,label,[contenteditable=""],[contenteditable="true"],[role="button"],[role="link"],[role="checkbox"],[role="menuitem"],[role="tab"]';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const t = e.target instanceof Element ? e.target : null;
    if (!t || !t.closest('[data-tw-drag-region]') || t.closest(clickable)) return;
    const cmd = e.detail === 2 ? 'window:toggle_maximize' : 'window:start_dragging';
    window.webkit.messageHandlers.tw.postMessage({cmd, args: {}}).catch(() => {});
  }, true);
})();)JS";

constexpr int kResizeBorder = 6;

Result<void> no_window() { return fail("the window is gone"); }

std::string json_string(std::string_view s) { return json::to_text(std::string(s)); }

// Settles one page call; answers "no answer" if dropped unsettled.
class ReplyResponder final : public Responder {
public:
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplyResponder() override {
    if (!settled_) webkit_script_message_reply_return_error_message(reply_, "no answer");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  void resolve(std::string json) override {
    if (settled_) return;
    settled_ = true;
    JSCValue* v = jsc_value_new_from_json(context_, json.c_str());
    if (v == nullptr) {
      webkit_script_message_reply_return_error_message(reply_, "the answer is not JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }
  void reject(std::string text) override {
    if (settled_) return;
    settled_ = true;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }

private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool settled_ = false;
};

void answer_scheme(WebKitURISchemeRequest* request, int status, std::string_view type, std::string body,
                   const std::string* csp) {
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (csp != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                             copy);
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

// Which border a point near the window's edge lies on, for resizing the frameless window.
std::optional<GdkWindowEdge> edge_at(GtkWidget* widget, double x, double y) {
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const auto rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// ---------------------------------------------------------------------------------------------
// Windows

Result<void> GtkAppWindow::show() {
  if (window_ == nullptr) return no_window();
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}
Result<void> GtkAppWindow::hide() {
  if (window_ == nullptr) return no_window();
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}
Result<void> GtkAppWindow::minimize() {
  if (window_ == nullptr) return no_window();
  gtk_window_iconify(window_);
  return {};
}
Result<void> GtkAppWindow::unminimize() {
  if (window_ == nullptr) return no_window();
  gtk_window_deiconify(window_);
  return {};
}
Result<void> GtkAppWindow::maximize() {
  if (window_ == nullptr) return no_window();
  gtk_window_maximize(window_);
  return {};
}
Result<void> GtkAppWindow::unmaximize() {
  if (window_ == nullptr) return no_window();
  gtk_window_unmaximize(window_);
  return {};
}
Result<bool> GtkAppWindow::is_maximized() {
  if (window_ == nullptr) return std::unexpected(no_window().error());
  return gtk_window_is_maximized(window_) != FALSE;
}
Result<void> GtkAppWindow::set_focus() {
  if (window_ == nullptr) return no_window();
  gtk_window_present(window_);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The shell

struct BridgeTarget {
  GtkShell* shell;
  GtkAppWindow* window;
  WebKitWebView* view;
};

struct GtkShell::Impl {
  std::string policy;
  std::list<BridgeTarget> bridges;
  std::list<std::unique_ptr<GtkAppWindow>> extra_windows;
  std::list<std::pair<GtkAppWindow*, WebKitWebView*>> extra_views;
  AppIndicator* indicator = nullptr;
  int refused = 0;
};

namespace {

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  (void)shell;
  auto* ctx = static_cast<const AppContext*>(g_object_get_data(G_OBJECT(webkit_uri_scheme_request_get_web_view(request)),
                                                               "tw-app-context"));
  auto* policy = static_cast<const std::string*>(
      g_object_get_data(G_OBJECT(webkit_uri_scheme_request_get_web_view(request)), "tw-policy"));
  if (ctx == nullptr || ctx->frontend == nullptr) {
    answer_scheme(request, 404, "text/plain", "not found", nullptr);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  ServedFile f = serve_frontend(*ctx->frontend, path != nullptr ? path : "/");
  answer_scheme(request, f.status, f.content_type, std::move(f.body), policy);
}

// Recordings are played through their own scheme. Each request is answered on a thread of its
// own (decrypting a recording takes a while); the answer goes back to the main thread, where the
// web view takes it.
void serve_recordings_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  struct Job {
    GtkShell* shell;
    WebKitURISchemeRequest* request;
    std::string path;
    std::optional<std::string> range;
    std::shared_ptr<engine::RecordingCache> cache;
    engine::RecordingLoader load;
  };
  auto* job = new Job{shell, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                      webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "",
                      std::nullopt, shell->services().recordings, shell->services().load_recording};
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) job->range = r;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        auto response = std::make_shared<engine::SchemeResponse>(
            engine::recordings_protocol(*job->cache, job->load, job->path, job->range));
        WebKitURISchemeRequest* request = job->request;
        job->shell->post_to_main([request, response] {
          auto* held = new std::shared_ptr<engine::SchemeResponse>(response);
          GBytes* bytes = g_bytes_new_with_free_func(
              response->body.data(), response->body.size(),
              [](gpointer h) { delete static_cast<std::shared_ptr<engine::SchemeResponse>*>(h); }, held);
          GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
          WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
          webkit_uri_scheme_response_set_status(r, response->status, nullptr);
          SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
          for (const auto& [name, value] : response->headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
              webkit_uri_scheme_response_set_content_type(r, value.c_str());
          }
          webkit_uri_scheme_response_set_http_headers(r, headers);
          webkit_uri_scheme_request_finish_with_response(request, r);
          g_object_unref(r);
          g_object_unref(stream);
          g_bytes_unref(bytes);
          g_object_unref(request);
        });
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_error("could not start a thread for a recordings request");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  int& refused = *static_cast<int*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The view stays in the app's origin: links elsewhere, dropped files and scripted
      // navigation go nowhere (the page opens web addresses through `open_external`).
      if (uri != nullptr && (is_app_uri(uri) || std::string_view(uri) == "about:blank")) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
        ++refused;
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      ++refused;
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(r)) {
        webkit_policy_decision_ignore(decision);  // no downloads
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  if (event->button == GDK_BUTTON_PRIMARY && (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)) {
    window->last_press = GtkAppWindow::Press{event->button, static_cast<gint>(event->x_root),
                                             static_cast<gint>(event->y_root), event->time};
    if (event->type == GDK_BUTTON_PRESS && gtk_window_get_resizable(window->gtk()) &&
        !gtk_window_is_maximized(window->gtk())) {
      if (auto edge = edge_at(widget, event->x, event->y)) {
        gtk_window_begin_resize_drag(window->gtk(), *edge, static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
      }
    }
  }
  return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr) return FALSE;
  std::optional<GdkWindowEdge> edge;
  if (!gtk_window_is_maximized(window->gtk())) edge = edge_at(widget, event->x, event->y);
  // Only touch the cursor at the border; elsewhere the page sets its own.
  const bool at_edge = edge.has_value();
  const bool was = g_object_get_data(G_OBJECT(widget), "tw-edge-cursor") != nullptr;
  if (at_edge) {
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gdk), cursor_name(*edge));
    gdk_window_set_cursor(gdk, c);
    if (c != nullptr) g_object_unref(c);
    g_object_set_data(G_OBJECT(widget), "tw-edge-cursor", GINT_TO_POINTER(1));
  } else if (was) {
    gdk_window_set_cursor(gdk, nullptr);
    g_object_set_data(G_OBJECT(widget), "tw-edge-cursor", nullptr);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<GtkAppWindow*>(data);
  window->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

std::optional<std::string> layer_command(GtkShell& shell, GtkAppWindow& window, WebKitWebView* view,
                                         std::string_view name) {
  GtkWindow* w = window.gtk();
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  auto size = [](int width, int height) {
    return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}";
  };
  if (name == "app:name") return json_string(kProductName);
  if (name == "app:version") return json_string(kVersion);
  if (name == "app:identifier") return json_string(kIdentifier);
  if (name == "window:title") return json_string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (name == "window:inner_size") {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
    return size(gtk_widget_get_allocated_width(GTK_WIDGET(view)) * s, gtk_widget_get_allocated_height(GTK_WIDGET(view)) * s);
  }
  if (name == "window:outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return size(width * s, height * s);
  }
  if (name == "window:scale_factor") return std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(w))) + ".0";
  if (name == "window:is_maximized") return boolean(gtk_window_is_maximized(w));
  if (name == "window:is_minimized") return boolean(window.minimized());
  if (name == "window:is_focused") return boolean(gtk_window_is_active(w));
  if (name == "window:is_visible") return boolean(gtk_widget_get_visible(GTK_WIDGET(w)));
  if (name == "window:is_decorated") return boolean(gtk_window_get_decorated(w));
  if (name == "window:is_resizable") return boolean(gtk_window_get_resizable(w));
  if (name == "window:start_dragging") {
    if (window.last_press) {
      gtk_window_begin_move_drag(w, static_cast<gint>(window.last_press->button), window.last_press->x_root,
                                 window.last_press->y_root, window.last_press->time);
      ++window.drags_started;
    }
    return std::string("null");
  }
  if (name == "window:toggle_maximize") {
    auto m = window.is_maximized();
    if (m) (void)(*m ? window.unmaximize() : window.maximize());
    return std::string("null");
  }
  (void)shell;
  return std::nullopt;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  auto responder = std::make_shared<ReplyResponder>(reply, jsc_value_get_context(value));
  char* text = jsc_value_to_json(value, 0);
  auto message = json::parse(text != nullptr ? text : "null");
  g_free(text);
  const json::Value* cmd = message ? message->find("cmd") : nullptr;
  if (cmd == nullptr || !cmd->is_string()) {
    responder->reject("a command message needs a name in \"cmd\"");
    return TRUE;
  }
  const std::string name = *cmd->as_string();
  const char* uri = webkit_web_view_get_uri(target->view);
  const Caller caller{uri != nullptr && is_app_uri(uri) ? PageContext::local : PageContext::remote,
                      target->window->label()};
  GtkShell& shell = *target->shell;
  const AccessTable& access = shell.access_table();
  if (is_layer_command(name)) {
    if (!allows_layer_command(access, name, caller)) {
      responder->reject(refused_text(name));
      return TRUE;
    }
    if (auto answer = layer_command(shell, *target->window, target->view, name)) responder->resolve(std::move(*answer));
    else responder->reject(refused_text(name));
    return TRUE;
  }
  if (!allows_app_command(access, name, caller)) {
    responder->reject(refused_text(name));
    return TRUE;
  }
  const json::Value* args = message->find("args");
  Invocation inv{name, args != nullptr ? *args : json::Value(), target->window, responder};
  try {
    if (!shell.dispatch(std::move(inv))) responder->reject(not_found_text(name));
  } catch (...) {
    // An exception from a synchronous body is a failure of the main thread.
    fatal_error("exception in command " + name + " on the main thread: " + describe_exception(std::current_exception()));
  }
  return TRUE;
}

// The window is never destroyed by a close: closing ends the program (the shell then takes the
// window down) or only hides it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell*>(data)->close_request();
  return TRUE;
}

// A moved, resized or rescaled main window places the surface again.
void replace_surface(GtkShell* shell) {
  if (auto state = shell->state(); state && state->surface) state->surface->replace();
}
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  replace_surface(static_cast<GtkShell*>(data));
  return FALSE;
}
void on_scale_changed(GObject*, GParamSpec*, gpointer data) { replace_surface(static_cast<GtkShell*>(data)); }

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tw-item-id"));
  on_tray_menu(*shell, id != nullptr ? id : "");
}

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

GtkShell::~GtkShell() {
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  for (auto& [w, v] : impl_->extra_views) gtk_widget_destroy(GTK_WIDGET(w->gtk()));
  if (window_widget_ != nullptr) gtk_widget_destroy(window_widget_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

const AccessTable& GtkShell::access_table() const { return options_.context->access; }

std::unique_ptr<GtkShell> GtkShell::create(GtkShellOptions options) {
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(options)));
  const AppContext& ctx = *shell->options_.context;
  shell->impl_->policy = page_policy(ctx.config, *ctx.frontend);

  const auto data = shell->options_.web_data_dir.string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", (data + "/cache").c_str(), nullptr);
  shell->web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(shell->web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(shell->web_context_, std::string(kAppScheme).c_str(), serve_app_scheme,
                                         shell.get(), nullptr);
  webkit_web_context_register_uri_scheme(shell->web_context_, "twrec", serve_recordings_scheme, shell.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->web_context_);
  for (const char* scheme : {"tarnwick", "twrec"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  const WindowConfig& wc = ctx.config.main_window;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell->window_widget_ = win;
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, std::string(wc.title).c_str());
  gtk_window_set_default_size(w, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (wc.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(w, wc.decorations);
  gtk_window_set_resizable(w, wc.resizable);
  gtk_window_set_skip_taskbar_hint(w, wc.skip_taskbar);
  gtk_window_set_accept_focus(w, wc.focus);
  if (ctx.default_icon) {
    GdkPixbuf* icon = pixbuf_of(*ctx.default_icon);
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  shell->main_ = std::make_unique<GtkAppWindow>(std::string(wc.label), w);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), shell.get());
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), shell->main_.get());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->web_context_,
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  shell->view_ = view;
  // The web view under an overlay: the video surface lies above it.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(win), overlay);
  shell->main_->set_overlay(GTK_OVERLAY(overlay));
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), shell.get());
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK(on_scale_changed), shell.get());
  shell->attach_bridge(ucm, view, shell->main_.get());
  return shell;
}

int GtkShell::refused_navigations() const { return impl_->refused; }

void GtkShell::attach_bridge(WebKitUserContentManager* ucm, WebKitWebView* view, GtkAppWindow* window,
                             bool keep_in_app_origin) {
  g_object_set_data(G_OBJECT(view), "tw-app-context", const_cast<AppContext*>(options_.context));
  g_object_set_data(G_OBJECT(view), "tw-policy", &impl_->policy);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (keep_in_app_origin) g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &impl_->refused);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  // The page reads recordings across origins, from the recordings scheme.
  const gchar* cors_allowed[] = {"twrec://*/*", nullptr};
  webkit_web_view_set_cors_allowlist(view, cors_allowed);
  gtk_widget_add_events(GTK_WIDGET(view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), window);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), window);

  impl_->bridges.push_back(BridgeTarget{this, window, view});
  g_signal_connect(ucm, "script-message-with-reply-received::tw", G_CALLBACK(on_script_message),
                   &impl_->bridges.back());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tw", nullptr);
  WebKitUserScript* drag = webkit_user_script_new(kDragRegionScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, drag);
  webkit_user_script_unref(drag);
}

GtkAppWindow* GtkShell::add_window(std::string label, bool keep_in_app_origin) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 300);
  auto window = std::make_unique<GtkAppWindow>(std::move(label), GTK_WINDOW(win));
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  attach_bridge(ucm, view, window.get(), keep_in_app_origin);
  GtkAppWindow* raw = window.get();
  impl_->extra_windows.push_back(std::move(window));
  impl_->extra_views.emplace_back(raw, view);
  return raw;
}

WebKitWebView* GtkShell::view_of(GtkAppWindow* window) const {
  if (window == main_.get()) return view_;
  for (auto& [w, v] : impl_->extra_views)
    if (w == window) return v;
  return nullptr;
}

bool GtkShell::dispatch(Invocation inv) { return invoke_handler(*this, options_.runtime, std::move(inv)); }

bool GtkShell::close_request() {
  if (!state_) {
    exit(0);
    return true;
  }
  const auto& setting = options_.services.close_to_tray;
  const bool to_tray = setting && setting(*state_);
  if (close_requested(*this, *main_, to_tray)) {
    exit(0);
    return true;
  }
  return false;
}

AppWindow* GtkShell::main_window() { return main_.get(); }

void GtkShell::exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  if (running_) gtk_main_quit();
}

bool GtkShell::has_notification_area() { return notification_area_present(); }

void GtkShell::post_to_main(std::function<void()> work) {
  auto* fn = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Result<void> GtkShell::build_tray(const std::filesystem::path& icon_dir) {
  const AppContext& ctx = *options_.context;
  auto png = ctx.frontend->icon("icon.png");
  if (!ctx.default_icon || !png) return fail("no icon");
  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  if (ec) return fail(ec.message());
  {
    std::ofstream out(icon_dir / "tarnwick.png", std::ios::binary | std::ios::trunc);
    out.write(png->data(), static_cast<std::streamsize>(png->size()));
    if (!out) return fail("could not write the notification-area icon");
  }
  GtkWidget* menu = gtk_menu_new();
  for (auto [id, label] : {std::pair{"open", "Open Tarnwick"}, std::pair{"quit", "Quit Tarnwick"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data(G_OBJECT(item), "tw-item-id", const_cast<char*>(id));
    g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  tray_menu_ = GTK_MENU(menu);
  AppIndicator* indicator = app_indicator_new_with_path("tarnwick", "tarnwick", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon_dir.c_str());
  app_indicator_set_title(indicator, "Tarnwick");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->indicator = indicator;
  return {};
}

void GtkShell::start(bool hidden) {
  if (!hidden) gtk_widget_show_all(window_widget_);
  else gtk_widget_realize(window_widget_);
  const std::string uri = std::string(kAppOrigin) + "/" + std::string(options_.context->config.main_window.start_page);
  webkit_web_view_load_uri(view_, uri.c_str());
}

int GtkShell::run() {
  if (exit_requested_) return exit_code_;
  running_ = true;
  gtk_main();
  running_ = false;
  return exit_code_;
}

}  // namespace tw::shell
