// The web view of the desktop shell: a WebKitGTK context that answers the
// app's schemes from the asset table, and web views on it that run the
// start script before any page script and ask the navigation guard before
// every navigation. Every call here runs on the GTK main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ardu_desktop/nav_guard.hpp"
#include "ardu_desktop/scheme.hpp"

namespace ombrel_platform::gtk {

class WebContext {
 public:
  // Registers `ombrel` (answered by `app`) and `ombrel-assets` (answered by
  // `old`), both secure and CORS-enabled, so the page has the secure
  // context that `crypto.subtle` and `crypto.randomUUID` need. The web
  // view's data lives under `data_dir` (the state root's "webview"); with
  // none it is kept in memory only. Both schemes must outlive the context.
  WebContext(std::optional<std::filesystem::path> data_dir, const ombrel_ardu_desktop::scheme::Scheme& app,
             const ombrel_ardu_desktop::scheme::Scheme& old);
  ~WebContext();
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  WebKitWebContext* get() const { return context_; }

  // With OMBREL_AUTOMATION=1 in the environment at construction, WebKit's
  // automation (WebKitWebDriver) may drive the program: its views are made
  // controlled by automation, and a driver's session gets the last one made
  // (the main view) instead of a new window.
  bool automated() const { return automated_; }
  // The view a driver's session gets (kept only when automated).
  void drive(WebKitWebView* view) const {
    if (automated_) driven_view_ = view;
  }

 private:
  WebKitWebContext* context_ = nullptr;
  bool automated_ = false;
  mutable WebKitWebView* driven_view_ = nullptr;
};

// A web view on `context` whose main frame runs `init_script` at document
// start and whose navigations pass `guard`; new windows are refused. The
// guard is owned by the view. The view is floating (owned by the GTK
// container it is put in).
WebKitWebView* make_web_view(const WebContext& context, const std::string& init_script,
                             ombrel_ardu_desktop::nav_guard::Guard guard);

}  // namespace ombrel_platform::gtk
