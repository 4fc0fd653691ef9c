#include "platform/linux/gtk_shell.hpp"

#include <cstdlib>
#include <deque>
#include <list>

#include "platform/linux/notification_area.hpp"
#include "platform/linux/page_bridge.hpp"
#include "platform/linux/uri_schemes.hpp"
#include "shell/command_table.hpp"
#include "surface/surface.hpp"

namespace tw::shell {

struct GtkShell::Impl {
  std::string policy;
  std::list<BridgeTarget> bridges;
  std::list<std::unique_ptr<GtkAppWindow>> extra_windows;
  std::list<std::pair<GtkAppWindow*, WebKitWebView*>> extra_views;
  std::unique_ptr<NotificationIcon> tray;
  int refused = 0;
  // Commands sent before the state was registered (while the engine starts), oldest first.
  std::deque<Invocation> held;
};

namespace {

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

}  // namespace

void prefer_cpu_page_rendering() { ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0); }

// Always a new source of the default context: invoking the context directly would run the work
// at once on the main thread (before its caller answers) and on any thread that can acquire the
// context while the loop is not running.
void post_to_main_thread(std::function<void()> work) {
  auto* fn = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  if (!options_.blocking) options_.blocking = async::BlockingPool::shared();
}

GtkShell::~GtkShell() {
  impl_->tray.reset();
  for (auto& [w, v] : impl_->extra_views) gtk_widget_destroy(GTK_WIDGET(w->gtk()));
  if (window_widget_ != nullptr) gtk_widget_destroy(window_widget_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

const AccessTable& GtkShell::access_table() const { return options_.context->access; }

const std::string& GtkShell::policy() const { return impl_->policy; }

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
  register_uri_schemes(shell->web_context_, *shell);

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
    GdkPixbuf* icon = icon_pixbuf(*ctx.default_icon);
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  shell->main_ = std::make_unique<GtkAppWindow>(std::string(wc.label), w);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), shell.get());
  watch_window_state(*shell->main_);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->web_context_, "user-content-manager", ucm, nullptr));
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
  restrict_navigation(view, keep_in_app_origin ? &impl_->refused : nullptr);
  allow_recordings(view);
  attach_window_chrome(*window, view, ucm);
  impl_->bridges.push_back(BridgeTarget{this, window, view});
  attach_page_bridge(ucm, &impl_->bridges.back());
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

bool GtkShell::dispatch(Invocation inv) {
  if (state_) return invoke_handler(*this, options_.runtime, std::move(inv));
  if (find_command(inv.name) == nullptr) return false;
  // The page asks for little while the engine starts; a page that keeps asking is refused past
  // a bound rather than held without end.
  if (impl_->held.size() >= kHeldCommandsLimit) {
    inv.responder->reject(std::string(kStillStarting));
    return true;
  }
  impl_->held.push_back(std::move(inv));
  return true;
}

void GtkShell::register_state(std::shared_ptr<AppState> state) {
  state_ = std::move(state);
  // A synchronous command may end the program, which does not return here before the rest ran:
  // each is taken off the queue before it runs.
  while (state_ && !impl_->held.empty()) {
    Invocation inv = std::move(impl_->held.front());
    impl_->held.pop_front();
    invoke_handler(*this, options_.runtime, std::move(inv));
  }
}

std::size_t GtkShell::held_commands() const { return impl_->held.size(); }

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

void GtkShell::post_to_main(std::function<void()> work) { post_to_main_thread(std::move(work)); }

Result<void> GtkShell::build_tray(const std::filesystem::path& icon_dir) {
  const AppContext& ctx = *options_.context;
  auto png = ctx.frontend->icon("icon.png");
  if (!ctx.default_icon || !png) return fail("no icon");
  auto tray = NotificationIcon::create(icon_dir, *png, *this);
  if (!tray) return std::unexpected(tray.error());
  impl_->tray = std::move(*tray);
  return {};
}

GtkMenu* GtkShell::tray_menu() const { return impl_->tray ? impl_->tray->menu() : nullptr; }

void GtkShell::load_start_page() {
  const std::string uri = std::string(kAppOrigin) + "/" + std::string(options_.context->config.main_window.start_page);
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkShell::show(bool hidden) {
  // A hidden window gets its content ready all the same, so that showing it later (from the
  // notification area) brings back the page and not an empty frame.
  gtk_widget_show_all(GTK_WIDGET(main_->overlay()));
  if (!hidden) gtk_widget_show(window_widget_);
  else gtk_widget_realize(window_widget_);
}

void GtkShell::start(bool hidden) {
  // The load first: the view's processes start while the window is mapped.
  load_start_page();
  show(hidden);
}

int GtkShell::run() {
  if (exit_requested_) return exit_code_;
  running_ = true;
  gtk_main();
  running_ = false;
  return exit_code_;
}

}  // namespace tw::shell
