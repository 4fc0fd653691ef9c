#pragma once
/// The web context's two schemes: the app's own, serving the embedded front end under the page
/// policy, and "twrec", playing recordings back. A recordings request is answered from the
/// runtime's blocking pool (decrypting takes a while); the answer goes back to the main thread,
/// where the web view takes it.

#include <webkit2/webkit2.h>

namespace tw::shell {

class GtkShell;

/// Registers both schemes on `context` as secure and open to CORS, served for `shell`.
void register_uri_schemes(WebKitWebContext* context, GtkShell& shell);

/// Lets the page in `view` read recordings across origins.
void allow_recordings(WebKitWebView* view);

}  // namespace tw::shell
