// URLs are split as RFC 3986 does (scheme ":" ["//" authority] path), no
// further: the guard only needs the scheme, and the authority to drop its
// user information from what it logs.
#include "ardu_desktop/nav_guard.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "ardu_desktop/context.hpp"
#include "ardu_desktop/scheme.hpp"

namespace ombrel_ardu_desktop::nav_guard {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

struct Split {
  std::string_view scheme;
  std::string_view authority;  // empty when there is none
  size_t authority_at = 0;     // offset of the authority in the URL
  bool has_authority = false;
};

// The views point into `url`, so its text must outlive the result. Without a colon, or with an
// invalid scheme before it, every part stays empty, and an empty scheme matches neither origin.
Split split(std::string_view url) {
  Split s;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return s;
  s.scheme = url.substr(0, colon);
  if (url.substr(colon + 1).starts_with("//")) {
    s.has_authority = true;
    s.authority_at = colon + 3;
    auto end = url.find_first_of("/?#", s.authority_at);
    s.authority = url.substr(s.authority_at, end == std::string_view::npos ? std::string_view::npos : end - s.authority_at);
  }
  return s;
}

}  // namespace

UrlParts parse(std::string_view url) {
  Split s = split(url);
  UrlParts parts;
  parts.scheme = lower(s.scheme);
  parts.has_authority = s.has_authority;
  std::string_view host = s.authority;
  // The last "@" ends the user information, so an earlier one in a password does not become part
  // of the host.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is cut after the bracket and not at a
  // colon: "[::1]:80" gives "[::1]".
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (auto port = host.rfind(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  parts.host = lower(host);
  return parts;
}

std::string without_userinfo(std::string_view url) {
  Split s = split(url);
  auto at = s.authority.rfind('@');
  if (!s.has_authority || at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, s.authority_at));
  out += url.substr(s.authority_at + at + 1);
  return out;
}

bool is_app_origin(std::string_view url) { return parse(url).scheme == scheme::kAppScheme; }
bool is_old_origin(std::string_view url) { return parse(url).scheme == scheme::kOldScheme; }

bool Guard::allows(Kind kind, std::string_view url) const {
  // This test comes first, so a new window is refused even for an app URL. Main frames and
  // sub-frames share the scheme tests below.
  if (kind == Kind::new_window) return false;
  if (is_app_origin(url)) return true;
  if (is_old_origin(url)) return old_origin_allowed_;
  return false;
}

std::string blocked_line(std::string_view url) {
  return std::string(kEdition) + ": blocked navigation to a non-app origin: " + without_userinfo(url);
}

bool Guard::check(Kind kind, std::string_view url) const {
  if (allows(kind, url)) return true;
  std::string line = blocked_line(url) + "\n";
  // One write, so the line is not torn by other writers of standard error.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  return false;
}

}  // namespace ombrel_ardu_desktop::nav_guard
