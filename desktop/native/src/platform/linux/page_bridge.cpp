#include "platform/linux/page_bridge.hpp"

#include <optional>
#include <string>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/navigation_policy.hpp"
#include "platform/linux/window_chrome.hpp"
#include "shell/access_table.hpp"
#include "shell/command_table.hpp"
#include "shell/crash_log.hpp"
#include "tw/common/json.hpp"
#include "tw/native/page_message.hpp"

namespace tw::shell {
namespace {

std::string json_string(std::string_view s) { return json::to_text(std::string(s)); }

// The page's side of the bridge: a message that cannot be cloned to the native side (a function
// or a symbol in it) is refused at once, where the view would drop it and leave the page's
// promise unsettled.
constexpr const char* kSendCheckScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tw;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    try {
      structuredClone(message);
    } catch (e) {
      return Promise.reject(new Error('the command message cannot be sent: ' + (e && e.message)));
    }
    return post(message);
  };
})();)JS";

// The error texts travel as C strings: a NUL in one (a command name holding one) is written out
// instead of cutting the text there.
std::string without_nul(std::string text) {
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 6))
    text.replace(at, 1, "\\u0000");
  return text;
}

// Whether a message stays within `limit` (see `kArgsLimit`), measured in the page's own values
// without copying them: the walk ends as soon as the limit is passed.
constexpr const char* kMeasureScript = R"JS((function (message, limit) {
  let size = 0;
  const seen = new Set();
  const stack = [message];
  while (stack.length > 0) {
    const v = stack.pop();
    if (typeof v === 'string') {
      size += v.length + 2;
    } else if (v !== null && typeof v === 'object') {
      if (seen.has(v)) continue;
      seen.add(v);
      size += 2;
      for (const key of Object.keys(v)) {
        size += key.length + 4;
        stack.push(v[key]);
      }
    } else {
      size += 8;
    }
    if (size > limit) return false;
  }
  return true;
}))JS";

constexpr std::string_view kTooLarge = "the command message is too large";

// The measuring function, compiled once for the context the view hands messages in (it keeps one
// for as long as messages come): the page polls every 300 ms, and parsing the walk anew for each
// message was most of what an empty poll cost here. Main thread only; holding the function keeps
// at most one context that the view has let go.
JSCValue* measure_function(JSCContext* context) {
  static JSCContext* cached_context = nullptr;
  static JSCValue* cached = nullptr;
  if (cached == nullptr || cached_context != context) {
    if (cached != nullptr) g_object_unref(cached);
    cached = jsc_context_evaluate(context, kMeasureScript, -1);
    cached_context = context;
  }
  return cached;
}

bool within_limit(JSCValue* message) {
  JSCContext* context = jsc_value_get_context(message);
  std::size_t limit = kArgsLimit;
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    if (jsc_value_is_string(cmd)) {
      char* name = jsc_value_to_string(cmd);
      limit = args_limit(name != nullptr ? name : "");
      g_free(name);
    }
    g_object_unref(cmd);
  }
  JSCValue* within = jsc_value_function_call(measure_function(context), JSC_TYPE_VALUE, message, G_TYPE_DOUBLE,
                                             static_cast<double>(limit), G_TYPE_NONE);
  // A walk that threw leaves the verdict to reading the message.
  const bool ok = !jsc_value_is_boolean(within) || jsc_value_to_boolean(within);
  g_object_unref(within);
  jsc_context_clear_exception(context);
  return ok;
}

// The message's JSON text, or why the view cannot give it (a cycle, nesting too deep for the
// view's own writer).
Result<std::string> message_text(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) {
    JSCContext* context = jsc_value_get_context(value);
    JSCException* e = jsc_context_get_exception(context);
    if (e == nullptr) return std::string("null");  // undefined
    const char* why = jsc_exception_get_message(e);
    std::string reason = std::string(native::kUnreadableMessage) + (why != nullptr ? why : "it is not JSON");
    jsc_context_clear_exception(context);
    return fail(std::move(reason));
  }
  std::string out(text);
  g_free(text);
  return out;
}

// Settles one page call; answers "no answer" if dropped unsettled.
class ReplyResponder final : public Responder {
public:
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplyResponder() override {
    if (!settled_) webkit_script_message_reply_return_error_message(reply_, "no answer");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  void resolve(std::string json) override {
    if (settled_) return;
    settled_ = true;
    JSCValue* v = jsc_value_new_from_json(context_, json.c_str());
    if (v == nullptr) {
      webkit_script_message_reply_return_error_message(reply_, "the answer is not JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }
  void reject(std::string text) override {
    if (settled_) return;
    settled_ = true;
    webkit_script_message_reply_return_error_message(reply_, without_nul(std::move(text)).c_str());
  }

private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool settled_ = false;
};

// The layer's own commands that the access table may grant; none when the layer has no such
// command.
std::optional<std::string> layer_command(GtkAppWindow& window, WebKitWebView* view, std::string_view name) {
  GtkWindow* w = window.gtk();
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  auto size = [](int width, int height) {
    return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}";
  };
  if (name == "app:name") return json_string(kProductName);
  if (name == "app:version") return json_string(kVersion);
  if (name == "app:identifier") return json_string(kIdentifier);
  if (name == "window:title") return json_string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (name == "window:inner_size") {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
    return size(gtk_widget_get_allocated_width(GTK_WIDGET(view)) * s,
                gtk_widget_get_allocated_height(GTK_WIDGET(view)) * s);
  }
  if (name == "window:outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return size(width * s, height * s);
  }
  if (name == "window:scale_factor") return std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(w))) + ".0";
  if (name == "window:is_maximized") return boolean(gtk_window_is_maximized(w));
  if (name == "window:is_minimized") return boolean(window.minimized());
  if (name == "window:is_focused") return boolean(gtk_window_is_active(w));
  if (name == "window:is_visible") return boolean(gtk_widget_get_visible(GTK_WIDGET(w)));
  if (name == "window:is_decorated") return boolean(gtk_window_get_decorated(w));
  if (name == "window:is_resizable") return boolean(gtk_window_get_resizable(w));
  if (name == "window:start_dragging") {
    start_dragging(window);
    return std::string("null");
  }
  if (name == "window:toggle_maximize") {
    auto m = window.is_maximized();
    if (m) (void)(*m ? window.unmaximize() : window.maximize());
    return std::string("null");
  }
  return std::nullopt;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  auto responder = std::make_shared<ReplyResponder>(reply, jsc_value_get_context(value));
  if (!within_limit(value)) {
    responder->reject(std::string(kTooLarge));
    return TRUE;
  }
  auto text = message_text(value);
  auto message = text ? native::read_page_call(*text) : std::unexpected(text.error());
  if (!message) {
    responder->reject(message.error().text());
    return TRUE;
  }
  const std::string& name = message->name;
  const char* uri = webkit_web_view_get_uri(target->view);
  const Caller caller{uri != nullptr && is_app_uri(uri) ? PageContext::local : PageContext::remote,
                      target->window->label()};
  GtkShell& shell = *target->shell;
  const AccessTable& access = shell.access_table();
  if (is_layer_command(name)) {
    if (!allows_layer_command(access, name, caller)) {
      responder->reject(refused_text(name));
      return TRUE;
    }
    if (auto answer = layer_command(*target->window, target->view, name)) responder->resolve(std::move(*answer));
    else responder->reject(refused_text(name));
    return TRUE;
  }
  if (!allows_app_command(access, name, caller)) {
    responder->reject(refused_text(name));
    return TRUE;
  }
  Invocation inv{name, std::move(message->args), target->window, responder};
  try {
    if (!shell.dispatch(std::move(inv))) responder->reject(not_found_text(name));
  } catch (...) {
    // An exception from a synchronous body is a failure of the main thread.
    fatal_error("exception in command " + name +
                " on the main thread: " + describe_exception(std::current_exception()));
  }
  return TRUE;
}

}  // namespace

void attach_page_bridge(WebKitUserContentManager* manager, BridgeTarget* target) {
  g_signal_connect(manager, "script-message-with-reply-received::tw", G_CALLBACK(on_script_message), target);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tw", nullptr);
  WebKitUserScript* check = webkit_user_script_new(kSendCheckScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, check);
  webkit_user_script_unref(check);
}

}  // namespace tw::shell
