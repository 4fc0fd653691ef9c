#pragma once
/// The page-to-native bridge: the page posts {cmd, args} to the "tw" message handler and its
/// promise settles with the command's answer. The caller's page and window decide by the access
/// table what it may run: the layer's own commands here, the application's through the
/// dispatcher. Main thread only.

#include <webkit2/webkit2.h>

namespace tw::shell {

class GtkShell;
class GtkAppWindow;

/// The page whose calls a bridge answers; kept by the shell for as long as the view lives.
struct BridgeTarget {
  GtkShell* shell;
  GtkAppWindow* window;
  WebKitWebView* view;
};

/// Answers the calls that pages of `manager` make, for the page in `target->view`.
void attach_page_bridge(WebKitUserContentManager* manager, BridgeTarget* target);

}  // namespace tw::shell
