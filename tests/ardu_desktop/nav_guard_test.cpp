/*
 * Checks which addresses a navigation may go to, how a refused one is reported, and how an address
 * is split into its parts. The decision rests on the scheme, the kind of navigation and one flag
 * that says whether the old `ombrel-assets` origin is still accepted. Each address is therefore
 * put to two guards, one with the flag on and one with it off. The blocked line is checked
 * separately, because it must not carry the user name or password of the address.
 */
#include "ardu_desktop/nav_guard.hpp"

#include <gtest/gtest.h>

namespace {

using ombrel_ardu_desktop::nav_guard::Guard;
using ombrel_ardu_desktop::nav_guard::Kind;

struct Case {
  std::string url;
  Kind kind;
  bool with_old_origin;     // the decision when the old origin is allowed
  bool without_old_origin;  // and when it is refused
};

// The two expected results differ only for `ombrel-assets` addresses. `ombrel` is accepted with
// any host and in any letter case, while `ombrelx` is refused, so the scheme must match as a
// whole. A new window is refused even for the app's own address.
TEST(NavGuard, DecidesByOriginFlagAndKind) {
  const Case cases[] = {
      {"ombrel://localhost/", Kind::main_frame, true, true},
      {"ombrel://any/", Kind::main_frame, true, true},
      {"OMBREL://localhost/x", Kind::main_frame, true, true},
      {"ombrel://localhost/index.html", Kind::sub_frame, true, true},
      {"ombrel-assets://localhost/index.html", Kind::main_frame, true, false},
      {"ombrel-assets://other/", Kind::sub_frame, true, false},
      // Never the app's origin, whatever the port: any local server could serve it.
      {"http://ombrel.localhost:8080/", Kind::main_frame, false, false},
      {"https://ombrel.localhost/", Kind::main_frame, false, false},
      {"http://127.0.0.1:4000/", Kind::main_frame, false, false},
      {"https://user:pw@example.org/", Kind::main_frame, false, false},
      {"https://example.org/", Kind::sub_frame, false, false},
      {"data:text/html,<p>x</p>", Kind::main_frame, false, false},
      {"file:///etc/passwd", Kind::main_frame, false, false},
      {"about:blank", Kind::sub_frame, false, false},
      {"javascript:alert(1)", Kind::main_frame, false, false},
      {"ombrelx://localhost/", Kind::main_frame, false, false},
      {"", Kind::main_frame, false, false},
      {"ombrel://localhost/", Kind::new_window, false, false},
      {"https://example.org/", Kind::new_window, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Guard(true).allows(c.kind, c.url), c.with_old_origin);
    EXPECT_EQ(Guard(false).allows(c.kind, c.url), c.without_old_origin);
  }
}

TEST(NavGuard, BlockedLineDropsUserInformation) {
  using ombrel_ardu_desktop::nav_guard::blocked_line;
  EXPECT_EQ(blocked_line("https://user:pw@example.org/"),
            "ardu: blocked navigation to a non-app origin: https://example.org/");
  // The user part ends at the last @ before the path: `a@b@` is dropped, while the @ in the query
  // stays.
  EXPECT_EQ(blocked_line("https://a@b@example.org:81/p?q=@x"),
            "ardu: blocked navigation to a non-app origin: https://example.org:81/p?q=@x");
  EXPECT_EQ(blocked_line("mailto:me@example.org"), "ardu: blocked navigation to a non-app origin: mailto:me@example.org");
  // An @ after the first slash of the path is not user information, so the line keeps it.
  EXPECT_EQ(blocked_line("http://example.org/a@b"), "ardu: blocked navigation to a non-app origin: http://example.org/a@b");
}

TEST(NavGuard, ParsesSchemeAndHost) {
  using ombrel_ardu_desktop::nav_guard::parse;
  // Host and scheme come back in lower case, and the host without user part or port.
  EXPECT_EQ(parse("HTTPS://User:pw@Example.ORG:443/x").host, "example.org");
  EXPECT_EQ(parse("HTTPS://User:pw@Example.ORG:443/x").scheme, "https");
  // The colons inside the brackets belong to the IPv6 address; only the one after them starts the
  // port.
  EXPECT_EQ(parse("http://[::1]:80/").host, "[::1]");
  EXPECT_FALSE(parse("data:text/plain,x").has_authority);
  // A scheme must begin with a letter, so this one is left empty.
  EXPECT_EQ(parse("1http://x/").scheme, "");
}

}  // namespace
