#pragma once
/// The notification area: whether the desktop shows icons there now (a status-notifier watcher
/// on the session bus, or an XEmbed system tray on the X screen), and the program's icon in it
/// with its menu of "Open Tarnwick" and "Quit Tarnwick". Main thread only.

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "tw/common/result.hpp"

namespace tw::shell {

class Application;

bool notification_area_present();

/// The icon, shown for as long as it lives. Its menu items go to `on_tray_menu`.
class NotificationIcon {
public:
  /// Writes the icon picture (`png`) into `icon_dir` and shows it with its menu.
  static Result<std::unique_ptr<NotificationIcon>> create(const std::filesystem::path& icon_dir, std::string_view png,
                                                          Application& app);
  ~NotificationIcon();
  NotificationIcon(const NotificationIcon&) = delete;
  NotificationIcon& operator=(const NotificationIcon&) = delete;

  /// The menu: its items carry their id in the "tw-item-id" data key.
  GtkMenu* menu() const { return menu_; }

private:
  NotificationIcon() = default;
  GObject* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
};

}  // namespace tw::shell
