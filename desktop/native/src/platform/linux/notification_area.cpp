/*
 * Finds out whether the desktop can show a notification-area icon, and builds that icon with its
 * menu. Presence is asked anew on each call, first over the session bus and then from the X
 * server. Creation writes the picture to disk before the indicator that loads it by name is made,
 * and menu clicks travel through on_item to on_tray_menu with the item's id.
 */
#include "platform/linux/notification_area.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/app.hpp"

namespace tw::shell {
namespace {

// Without a session bus address GIO would try to launch a bus of its own; do not cause that.
bool session_bus_reachable() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error-code overload makes a failed lookup count as no bus instead of throwing.
  return runtime != nullptr && *runtime != '\0' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

bool status_notifier_watcher() {
  if (!session_bus_reachable()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The call blocks its thread for at most 500 ms, and a timeout counts as no watcher. Requiring
  // the reply type "(b)" is what lets the value be unpacked below without a further check.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool xembed_tray() {
  GdkDisplay* display = gdk_display_get_default();
  // The Xlib calls below need an X11 display; on another backend, such as Wayland, there is no
  // XEmbed tray to ask for.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // A tray claims one selection per screen, so screen 0 gives _NET_SYSTEM_TRAY_S0; a selection
  // without an owner means no tray is running.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != 0;
}

void on_item(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tw-item-id"));
  on_tray_menu(*static_cast<Application*>(data), id != nullptr ? id : "");
}

}  // namespace

bool notification_area_present() { return status_notifier_watcher() || xembed_tray(); }

Result<std::unique_ptr<NotificationIcon>> NotificationIcon::create(const std::filesystem::path& icon_dir,
                                                                   std::string_view png, Application& app) {
  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  if (ec) return fail(ec.message());
  {
    // The inner block closes the stream, so the picture is written out before the indicator looks
    // for it.
    std::ofstream out(icon_dir / "tarnwick.png", std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) return fail("could not write the notification-area icon");
  }
  std::unique_ptr<NotificationIcon> icon(new NotificationIcon);
  GtkWidget* menu = gtk_menu_new();
  for (auto [id, label] : {std::pair{"open", "Open Tarnwick"}, std::pair{"quit", "Quit Tarnwick"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    // The item keeps only the pointer, with no copy and no destroy function; that works because
    // the ids are string literals.
    g_object_set_data(G_OBJECT(item), "tw-item-id", const_cast<char*>(id));
    // The application is passed as a bare pointer, so it must outlive the menu items.
    g_signal_connect(item, "activate", G_CALLBACK(on_item), &app);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  icon->menu_ = GTK_MENU(menu);
  // Without the status-notifier service the indicator falls back to a tray icon, which looks for
  // this folder in the icon theme's search path and reads past the path's end when the folder is
  // missing from it: it is there from the start.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir.c_str());
  // The second "tarnwick" is the icon's name, looked up in icon_dir, and must match the file name
  // tarnwick.png without its extension.
  AppIndicator* indicator =
      app_indicator_new_with_path("tarnwick", "tarnwick", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  app_indicator_set_title(indicator, "Tarnwick");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A new indicator starts out passive, and becomes visible only once it is set active.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  icon->indicator_ = G_OBJECT(indicator);
  return icon;
}

NotificationIcon::~NotificationIcon() {
  // Only the indicator's reference is released here; menu_ is a plain pointer that holds none of
  // its own.
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

}  // namespace tw::shell
