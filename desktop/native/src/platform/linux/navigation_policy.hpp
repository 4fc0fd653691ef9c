#pragma once
/// Where a web view may go: the front end stays in the app's own origin (links elsewhere,
/// dropped files and scripted navigation go nowhere; the page opens web addresses through
/// `open_external`), no page opens windows of its own, and nothing is downloaded.

#include <webkit2/webkit2.h>

#include <string_view>

namespace tw::shell {

/// The origin the front end is served from; commands are accepted only from it.
inline constexpr std::string_view kAppScheme = "tarnwick";
inline constexpr std::string_view kAppOrigin = "tarnwick://app";

/// Whether `uri` lies in the app's own origin.
bool is_app_uri(std::string_view uri);

/// Locks the view's settings down and refuses new windows; with `refused`, also keeps the view
/// in the app's origin and counts what it refused there (the counter outlives the view).
void restrict_navigation(WebKitWebView* view, int* refused);

}  // namespace tw::shell
