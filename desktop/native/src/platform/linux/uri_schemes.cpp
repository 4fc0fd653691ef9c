/*
 * Answers the web view's requests for the two schemes. App pages are looked up and finished on the
 * main thread within the callback, while a recordings request travels main thread, blocking pool,
 * main thread, and is finished in the last step. Both paths hand the body over as bytes whose free
 * function deletes the owner, so it is streamed without another copy. The shell's address is the
 * callbacks' user data, so the shell has to outlive the requests of the context it is registered
 * on.
 */
#include "platform/linux/uri_schemes.hpp"

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/navigation_policy.hpp"
#include "shell/frontend.hpp"
#include "tw/common/async/blocking_pool.hpp"

namespace tw::shell {
namespace {

constexpr const char* kRecordingsScheme = "twrec";

// The body moves to the heap because WebKit may still be reading the stream after this returns;
// the bytes' free function deletes it with the last reference. The request is only borrowed here.
void answer_page(WebKitURISchemeRequest* request, int status, std::string_view type, std::string body,
                 const std::string& policy) {
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop just this function's references; the request and the stream keep what they still
  // need.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A null path is served as "/". The request is finished before the callback returns, so it needs
// no extra reference.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  ServedFile f = serve_frontend(*shell->context().frontend, path != nullptr ? path : "/");
  answer_page(request, f.status, f.content_type, std::move(f.body), shell->policy());
}

// Hands a recordings answer to the web view; main thread. The body stays with the response
// until the view has read it.
void finish_recording(WebKitURISchemeRequest* request, std::shared_ptr<engine::SchemeResponse> response) {
  // The bytes point into the response's body, so this heap copy of the shared pointer keeps the
  // whole response alive; the free function deletes it.
  auto* held = new std::shared_ptr<engine::SchemeResponse>(response);
  GBytes* bytes = g_bytes_new_with_free_func(
      response->body.data(), response->body.size(),
      [](gpointer h) { delete static_cast<std::shared_ptr<engine::SchemeResponse>*>(h); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(r, response->status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Header names compare without regard to case. The content type is also a property of the
    // response, apart from its headers.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(r, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  // Gives back the reference taken in serve_recordings_scheme, so the request must not be used
  // after this.
  g_object_unref(request);
}

// Returns before there is an answer. Path and range are copied out here, as the WebKit request may
// be read on the main thread only; without a Range header the range stays empty.
void serve_recordings_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> range;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  }
  // The job holds what it needs by value: nothing of the shell is touched off the main thread.
  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  shell->blocking_pool()->post([held, path = std::string(path != nullptr ? path : ""), range = std::move(range),
                                cache = shell->services().recordings, load = shell->services().load_recording] {
    // Shared so that the closure going back to the main thread carries a pointer instead of the
    // body.
    auto response = std::make_shared<engine::SchemeResponse>(engine::recordings_protocol(*cache, load, path, range));
    post_to_main_thread([held, response] { finish_recording(held, response); });
  });
}

}  // namespace

void register_uri_schemes(WebKitWebContext* context, GtkShell& shell) {
  const std::string app(kAppScheme);
  webkit_web_context_register_uri_scheme(context, app.c_str(), serve_app_scheme, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, kRecordingsScheme, serve_recordings_scheme, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {app.c_str(), kRecordingsScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

void allow_recordings(WebKitWebView* view) {
  // Repeats the name in kRecordingsScheme, so the two must change together; the list ends with a
  // null.
  const gchar* allowed[] = {"twrec://*/*", nullptr};
  webkit_web_view_set_cors_allowlist(view, allowed);
}

}  // namespace tw::shell
