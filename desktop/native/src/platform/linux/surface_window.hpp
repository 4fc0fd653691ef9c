#pragma once
/// The video surface's window on GTK: a drawing area in the main window's overlay, above the web
/// view, painting the picture with cairo straight from the surface's buffer and handing pointer,
/// wheel, key and focus events to the `SurfaceState` in physical pixels.

#include <gtk/gtk.h>

#include <memory>

#include "surface/surface.hpp"

namespace tw::shell {

class GtkShell;

/// A surface window in `overlay` (the window's overlay over its web view).
std::unique_ptr<SurfaceWindow> create_gtk_surface_window(GtkOverlay* overlay, std::shared_ptr<SurfaceState> state);

/// The window layer's side of the surface for `shell`: windows in the overlay of the owner, work
/// posted to the main loop.
SurfaceHost gtk_surface_host(GtkShell& shell);

/// The GTK widget of a surface window made here (tests read its place and pixels); null for
/// another kind of window.
GtkWidget* gtk_surface_widget(SurfaceWindow* window);

}  // namespace tw::shell
