// Tests of the GTK side on an X server of their own (Xvfb): starting it,
// turning the main loop until a condition holds, running script in a page.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace gtk_test {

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

inline XServer* x_server = nullptr;
inline std::string no_display;

inline std::string display() {
  static bool tried = false;
  if (tried) return no_display;
  tried = true;
  // Another test of this program may have opened GTK on its own server.
  if (gdk_display_get_default() != nullptr) return "";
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
inline std::string js(WebKitWebView* view, const std::string& body) {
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

}  // namespace gtk_test
