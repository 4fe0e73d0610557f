/*
 * Connects WebKit's C callbacks to the shell's scheme tables and navigation guard. A WebContext
 * comes first: it picks the storage, binds both schemes to answer() and, when automation is on,
 * listens for a driver's session. make_web_view() then builds a view on that context, and decide()
 * runs whenever the view asks for a policy decision. The callbacks find their state through a raw
 * data pointer: the schemes are borrowed from the caller, while the guard is a heap copy that goes
 * with its signal handler.
 */
#include "platform_gtk/webview.hpp"

#include <libsoup/soup.h>

#include <cstdlib>
#include <string_view>

namespace ombrel_platform::gtk {

namespace {

namespace scheme = ombrel_ardu_desktop::scheme;
namespace nav_guard = ombrel_ardu_desktop::nav_guard;

// The body moves from `r` into bytes, then a stream, then the response. g_bytes_new copies it, so
// `r` may go at return while WebKit still reads the stream. Each unref drops only this function's
// reference, since the next object in the chain holds its own.
void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* s = static_cast<const scheme::Scheme*>(data);
  scheme::Response r = s->answer(scheme::request_target(webkit_uri_scheme_request_get_uri(request)));

  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    // WebKit keeps the content type apart from the header list, so this one header is set in both
    // places. The match ignores case, as HTTP header names do.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  const auto* guard = static_cast<const nav_guard::Guard*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // WebKitGTK does not tell which frame a navigation is for; sub-frames
  // meet the main frame's rule, which already refuses every other origin.
  auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? nav_guard::Kind::new_window
                                                                     : nav_guard::Kind::main_frame;
  // A missing address is checked as "", because a C++ string cannot be made from a null pointer;
  // the guard still gives the verdict.
  if (guard->check(kind, uri != nullptr ? uri : "")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE stops the signal here: the decision has been settled above, and the default handler must
  // not settle it again.
  return TRUE;
}

// GLib calls this when the handler's closure is finalised, which pairs it with the `new` in
// make_web_view().
void delete_guard(gpointer data, GClosure*) { delete static_cast<nav_guard::Guard*>(data); }

}  // namespace

WebContext::WebContext(std::optional<std::filesystem::path> data_dir, const scheme::Scheme& app,
                       const scheme::Scheme& old) {
  WebKitWebsiteDataManager* manager = nullptr;
  if (data_dir) {
    std::string data = (*data_dir / "data").string();
    std::string cache = (*data_dir / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  // The context takes its own reference to the manager, so the one from the constructor call is
  // dropped right after.
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  const std::pair<std::string_view, const scheme::Scheme*> schemes[] = {{scheme::kAppScheme, &app},
                                                                          {scheme::kOldScheme, &old}};
  for (const auto& [name, handler] : schemes) {
    // The C calls need a terminated text, which a string_view does not promise.
    std::string n(name);
    // The cast only fits the gpointer parameter; answer() reads the scheme back as const. The last
    // argument is the destroy notify, null because the context does not own the scheme.
    webkit_web_context_register_uri_scheme(context_, n.c_str(), answer, const_cast<scheme::Scheme*>(handler),
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, n.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, n.c_str());
  }
  const char* automation = std::getenv("OMBREL_AUTOMATION");
  // Only the exact text "1" turns automation on; "0" or "true" leaves it off.
  automated_ = automation != nullptr && std::string_view(automation) == "1";
  if (automated_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    // Both handlers carry `this`, so they rely on the object staying at one address. The view is
    // looked up when the driver asks for it, so a view made after this constructor is still found.
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                          return static_cast<WebContext*>(data)->driven_view_;
                                        }),
                                        data);
                     }),
                     this);
  }
}

WebContext::~WebContext() {
  if (context_ != nullptr) g_object_unref(context_);
}

WebKitWebView* make_web_view(const WebContext& context, const std::string& init_script, nav_guard::Guard guard) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // These properties can be set only while the view is being constructed, so they are passed here
  // and not through setters later.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            context.automated() ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  context.drive(view);
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(decide), new nav_guard::Guard(guard), delete_guard,
                        GConnectFlags{});
  return view;
}

}  // namespace ombrel_platform::gtk
