/*
 * Keeps a web view inside the app's origin by answering WebKit's policy and window signals.
 * restrict_navigation sets the view's switches and connects the handlers; on_decide_policy then
 * judges each request, using is_app_uri for navigations. Refused navigations and new windows raise
 * the caller's counter, while refused responses do not.
 */
#include "platform/linux/navigation_policy.hpp"

namespace tw::shell {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  int& refused = *static_cast<int*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // about:blank is let through as an exact match, so about:blank#x is refused; a missing
      // address is refused too.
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
      // FALSE leaves a response the view can display to WebKit's own handling.
      return FALSE;
    }
    default: return FALSE;
  }
}

// Answering null means no view is created for a page's request to open one.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const auto rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void restrict_navigation(WebKitWebView* view, int* refused) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (refused != nullptr) g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), refused);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace tw::shell
