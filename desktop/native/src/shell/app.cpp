/*
 * Turns tray choices and close requests into calls on the Application and AppWindow interfaces;
 * window call results are dropped, so even a failed hide keeps the window open.
 */
#include "shell/app.hpp"

namespace tw::shell {

void show_main_window(Application& app) {
  AppWindow* w = app.main_window();
  if (w == nullptr) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

void on_tray_menu(Application& app, std::string_view item_id) {
  if (item_id == "open") show_main_window(app);
  else if (item_id == "quit") app.exit(0);
}

bool close_requested(Application& app, AppWindow& window, bool close_to_tray) {
  if (!close_to_tray || !app.has_notification_area()) return true;
  (void)window.hide();
  return false;
}

}  // namespace tw::shell
