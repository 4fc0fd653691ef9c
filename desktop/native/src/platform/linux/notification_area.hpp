#pragma once
/// Whether the desktop shows notification-area icons now: a status-notifier watcher on the
/// session bus, or an XEmbed system tray on the X screen.

namespace tw::shell {

bool notification_area_present();

}  // namespace tw::shell
