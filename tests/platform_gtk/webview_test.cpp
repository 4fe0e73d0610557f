// The scheme, the policy and the guard in a real WebKitGTK web view, on an
// X server of the test's own (Xvfb).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ardu_desktop/asset_table.hpp"
#include "ardu_desktop/context.hpp"
#include "ardu_desktop/setup.hpp"
#include "common/crypto.hpp"
#include "common/base64.hpp"
#include "gtk_support.hpp"
#include "microstore/store.hpp"
#include "platform_gtk/webview.hpp"
#include "platform_gtk/window.hpp"
#include "temp_dir.hpp"

// GTK, fontconfig and WebKit keep caches for the life of the process.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace desk = ombrel_ardu_desktop;
namespace gtkp = ombrel_platform::gtk;

using gtk_test::display;
using gtk_test::js;
using gtk_test::spin_until;

// Served as /ok.js and also hashed into the policy, so both uses need the same bytes, the final
// newline included.
const std::string kOkScript = "window.fileScriptRan = true;\n";
// Two scripts, each setting its own flag: the inline one has no hash in the policy, the file one
// is covered by it. Reading both flags later tells which of them ran.
const std::string kIndex =
    "<!doctype html><html><head><meta charset=utf-8><title>t</title></head><body>"
    "<script>window.inlineRan = true;</script>"
    "<script src=\"/ok.js\"></script>"
    "</body></html>";

TEST(WebView, ServesTheSchemeUnderItsPolicyAndGuardsNavigation) {
  if (auto why = display(); !why.empty()) GTEST_SKIP() << "no display: " << why;

  // Only the file script's hash goes into the policy. The single quotes around it belong to the
  // policy's syntax for a hash source.
  auto digest = ombrel_config_common::sha256(kOkScript);
  std::string hash = "'sha256-" + ombrel_config_common::base64_encode(digest) + "'";
  // A view into `hash`, which must stay alive and unchanged until the policy is built.
  std::string_view hashes[] = {hash};
  std::string policy = desk::policy_with_script_hashes(desk::kContentSecurityPolicy, hashes);
  ombrel_test::TestTable table({{"/index.html", "text/html; charset=utf-8", kIndex},
                                {"/ok.js", "text/javascript; charset=utf-8", kOkScript}});
  // Two schemes over one table and one policy, differing only in the last argument. Locals are
  // destroyed in reverse order, so the shell and the context go before the schemes, and those
  // before the table.
  desk::scheme::Scheme app(table.table(), policy, true);
  desk::scheme::Scheme old(table.table(), policy, false);
  ombrel_test::TempDir data;
  gtkp::WebContext context(data.path() / "webview", app, old);
  gtkp::SetupShell shell(context, app);

  ombrel_test::TempDir home;
  auto store = ombrel_microstore::Store::open(home.path(), "webstore");
  ASSERT_TRUE(store);
  // Stored before setup runs; the webstore fetch below expects exactly this text as its body.
  ASSERT_TRUE(store->set("localstorage", R"({"ombrel.k":"v"})"));

  desk::setup::Hooks hooks;
  hooks.scripts = [] {
    return desk::setup::Scripts{R"(window.__OMBREL__={edition:"ardu",transport:"ipc"};)", {}, ""};
  };
  auto done = desk::setup::run(shell, {home.path(), true}, hooks, [&] { return std::optional(home.path()); });
  ASSERT_TRUE(done) << done.error();
  gtkp::Window* window = shell.main();
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window->gtk_window()), "Ombrel Vask");
  WebKitWebView* view = window->web_view();
  // The flags mean something only once the page has loaded, so the load must end before the first
  // script is run.
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "ombrel://localhost/");

  // A script that never ran leaves its flag undefined, and `undefined === true` gives false.
  // Browsers offer crypto.subtle in secure contexts only, so "object" and the final true go
  // together.
  EXPECT_EQ(js(view, "return [window.fileScriptRan === true, window.inlineRan === true, window.__OMBREL__,"
                     " typeof crypto.subtle, typeof crypto.randomUUID, window.isSecureContext]"),
            R"([true,false,{"edition":"ardu","transport":"ipc"},"object","function",true])");
  // A script added at run time does not run either.
  EXPECT_EQ(js(view, "const s = document.createElement('script'); s.textContent = 'window.addedRan = true';"
                     " document.body.append(s); await new Promise(r => setTimeout(r, 0));"
                     " return window.addedRan === true"),
            "false");
  // The query `?x=1` does not change the answer. The body is itself JSON inside a JSON array,
  // hence its escaped quotes.
  EXPECT_EQ(js(view, "const r = await fetch('/__ombrel/webstore?x=1');"
                     " return [r.status, r.headers.get('content-type'), r.headers.get('cache-control'), await r.text()]"),
            R"([200,"application/json","no-store","{\"ombrel.k\":\"v\"}"])");
  // An unknown path answers 200 with the index page: of the two files, just that one contains
  // "inlineRan".
  EXPECT_EQ(js(view, "const r = await fetch('/nope'); return [r.status, (await r.text()).includes('inlineRan'),"
                     " r.headers.get('content-security-policy').includes(\"script-src 'self' 'wasm-unsafe-eval' 'sha256-\")]"),
            "[200,true,true]");

  // The guard: the page stays, and standard error gets the line.
  fflush(stderr);
  int saved = ::dup(2);
  ombrel_test::TempDir logs;
  std::string err_file = (logs.path() / "stderr").string();
  int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(err, 2);
  // The assignment only asks for a navigation and the function still returns; the decision comes
  // later, so the log is polled below.
  js(view, "location.href = 'https://user:pw@example.org/'; return 0");
  auto read_err = [&] {
    std::ifstream in(err_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  bool logged = spin_until([&] {
    auto text = read_err();
    return text.find("https://example.org/") != std::string::npos;
  });
  ::dup2(saved, 2);
  ::close(saved);
  ::close(err);
  // Checked after descriptor 2 is restored: a failing ASSERT leaves the test at once and would
  // otherwise keep standard error pointing at the file.
  ASSERT_TRUE(logged) << read_err();
  std::string text = read_err();
  EXPECT_NE(text.find("ardu: blocked navigation to a non-app origin: https://example.org/\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("user:pw"), std::string::npos);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "ombrel://localhost/");
  EXPECT_EQ(js(view, "return window.fileScriptRan === true"), "true");  // the same document
}

}  // namespace
