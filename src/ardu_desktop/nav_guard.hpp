// The navigation guard of the main window: keeps the web view on the app
// origin. Only the scheme `ombrel` (any host) is the app's origin; the old
// origin `ombrel-assets` is allowed only on the starts that open the window
// there. Every http and https URL is refused, whatever its host and port:
// any local server could otherwise serve a page into the window that holds
// the IPC bridge. New windows are never opened.
#pragma once

#include <string>
#include <string_view>

namespace ombrel_ardu_desktop::nav_guard {

// The parts of a URL the guard looks at. `scheme` and `host` are lower case.
struct UrlParts {
  std::string scheme;
  std::string host;
  bool has_authority = false;
};
UrlParts parse(std::string_view url);

// The URL without a `user:password@` part, for logging.
std::string without_userinfo(std::string_view url);

// True when the URL is of the app's origin (scheme `ombrel`).
bool is_app_origin(std::string_view url);
// True when the URL is of the old origin (scheme `ombrel-assets`).
bool is_old_origin(std::string_view url);

enum class Kind { main_frame, sub_frame, new_window };

class Guard {
 public:
  explicit Guard(bool old_origin_allowed) : old_origin_allowed_(old_origin_allowed) {}

  bool old_origin_allowed() const { return old_origin_allowed_; }

  // The decision alone.
  bool allows(Kind kind, std::string_view url) const;

  // Decides and, for a refusal, writes "ardu: blocked navigation to a
  // non-app origin: <url>" (without its user information) to standard error.
  bool check(Kind kind, std::string_view url) const;

 private:
  bool old_origin_allowed_;
};

// The line written for a refused navigation, without its newline.
std::string blocked_line(std::string_view url);

}  // namespace ombrel_ardu_desktop::nav_guard
