// The scheme, the policy and the guard in a real WebKitGTK web view, on an
// X server of the test's own (Xvfb).
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "ardu_desktop/asset_table.hpp"
#include "ardu_desktop/context.hpp"
#include "ardu_desktop/setup.hpp"
#include "common/crypto.hpp"
#include "common/base64.hpp"
#include "microstore/store.hpp"
#include "platform_gtk/webview.hpp"
#include "platform_gtk/window.hpp"
#include "temp_dir.hpp"

// GTK, fontconfig and WebKit keep caches for the life of the process.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace desk = ombrel_ardu_desktop;
namespace gtkp = ombrel_platform::gtk;

// An X server for this process: Xvfb picks a free display and tells it on a
// pipe. Stopped when the test program ends.
class XServer {
 public:
  // The reason there is no display, or "".
  std::string start() {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test, however it ends
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return "Xvfb could not be started (is it installed?)";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return "";
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

XServer* x_server = nullptr;
std::string no_display;

std::string display() {
  static bool tried = false;
  if (tried) return no_display;
  tried = true;
  x_server = new XServer();
  no_display = x_server->start();
  if (no_display.empty()) {
    std::atexit([] { delete x_server; });
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // As root in a container the web process sandbox cannot start; these
    // pages are our own.
    if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) no_display = "GTK could not open the X display";
  }
  return no_display;
}

// Turns the main loop until `done` holds; gives up after 30 s so
// that a broken web process cannot hang it.
template <class F>
bool spin_until(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
    // Wake the loop now and then: some conditions are not main-loop events.
    g_timeout_add(50, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
  }
  return true;
}

// Runs an async function body in the page and gives its result as JSON.
std::string js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, ("return JSON.stringify(await (async () => {" + body + "})());").c_str(), -1, nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          o->text = std::string("error: ") + error->message;
          g_error_free(error);
        } else {
          char* s = jsc_value_to_string(value);
          o->text = s;
          g_free(s);
          g_object_unref(value);
        }
        o->done = true;
      },
      &out);
  if (!spin_until([&] { return out.done; })) return "timeout";
  return out.text;
}

const std::string kOkScript = "window.fileScriptRan = true;\n";
const std::string kIndex =
    "<!doctype html><html><head><meta charset=utf-8><title>t</title></head><body>"
    "<script>window.inlineRan = true;</script>"
    "<script src=\"/ok.js\"></script>"
    "</body></html>";

TEST(WebView, ServesTheSchemeUnderItsPolicyAndGuardsNavigation) {
  if (auto why = display(); !why.empty()) GTEST_SKIP() << "no display: " << why;

  auto digest = ombrel_config_common::sha256(kOkScript);
  std::string hash = "'sha256-" + ombrel_config_common::base64_encode(digest) + "'";
  std::string_view hashes[] = {hash};
  std::string policy = desk::policy_with_script_hashes(desk::kContentSecurityPolicy, hashes);
  ombrel_test::TestTable table({{"/index.html", "text/html; charset=utf-8", kIndex},
                                {"/ok.js", "text/javascript; charset=utf-8", kOkScript}});
  desk::scheme::Scheme app(table.table(), policy, true);
  desk::scheme::Scheme old(table.table(), policy, false);
  ombrel_test::TempDir data;
  gtkp::WebContext context(data.path() / "webview", app, old);
  gtkp::SetupShell shell(context, app);

  ombrel_test::TempDir home;
  auto store = ombrel_microstore::Store::open(home.path(), "webstore");
  ASSERT_TRUE(store);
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
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "ombrel://localhost/");

  EXPECT_EQ(js(view, "return [window.fileScriptRan === true, window.inlineRan === true, window.__OMBREL__,"
                     " typeof crypto.subtle, typeof crypto.randomUUID, window.isSecureContext]"),
            R"([true,false,{"edition":"ardu","transport":"ipc"},"object","function",true])");
  // A script added at run time does not run either.
  EXPECT_EQ(js(view, "const s = document.createElement('script'); s.textContent = 'window.addedRan = true';"
                     " document.body.append(s); await new Promise(r => setTimeout(r, 0));"
                     " return window.addedRan === true"),
            "false");
  EXPECT_EQ(js(view, "const r = await fetch('/__ombrel/webstore?x=1');"
                     " return [r.status, r.headers.get('content-type'), r.headers.get('cache-control'), await r.text()]"),
            R"([200,"application/json","no-store","{\"ombrel.k\":\"v\"}"])");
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
  ASSERT_TRUE(logged) << read_err();
  std::string text = read_err();
  EXPECT_NE(text.find("ardu: blocked navigation to a non-app origin: https://example.org/\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("user:pw"), std::string::npos);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "ombrel://localhost/");
  EXPECT_EQ(js(view, "return window.fileScriptRan === true"), "true");  // the same document
}

}  // namespace
