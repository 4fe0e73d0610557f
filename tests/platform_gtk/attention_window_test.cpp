// The bounce on a real X window: while another window has the focus, the
// attention rule sets the main window's urgency hint as X clients read it
// (XGetWMHints through python3-xlib), "once" takes it back by itself, and
// with the main window focused nothing is set.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "client_core/rumble.hpp"
#include "common/temp_env.hpp"
#include "gtk_support.hpp"
#include "platform_gtk/app_handle.hpp"

// Last: X11's macros (None, Bool) would break the headers above.
#include <gdk/gdkx.h>

namespace {

namespace gtkp = ombrel_platform::gtk;
using ombrel_client_core::attention_style::AttentionStyleStore;
using ombrel_client_core::attention_style::Bounce;

std::string xid_of(GtkWidget* w) { return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(w))); }

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Whether the window's WM_HINTS carry XUrgencyHint, as python3-xlib reads them.
bool urgent(GtkWidget* w) {
  const std::string out = run(
      "/usr/bin/python3 -c 'import sys; from Xlib import display; d = display.Display(); "
      "h = d.create_resource_object(\"window\", int(sys.argv[1])).get_wm_hints(); "
      "print(\"urgent\" if h and h.flags & (1 << 8) else \"calm\")' " +
      xid_of(w));
  return out == "urgent\n";
}

// Gives the X input focus to `w` (there is no window manager on Xvfb) and
// waits until GTK counts it active.
void focus(GtkWidget* w) {
  run("xdotool windowfocus --sync " + xid_of(w));
  ASSERT_TRUE(gtk_test::spin_until([&] { return gtk_window_is_active(GTK_WINDOW(w)) != FALSE; }));
}

TEST(AttentionWindow, TheBounceIsTheUrgencyHintOfTheMainWindow) {
  if (const auto why = gtk_test::display(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("/usr/bin/python3 -c 'import Xlib' 2>/dev/null && command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "python3-xlib and xdotool are needed";
  ombrel_test::TempDir root;
  const auto store = AttentionStyleStore::with_scope(root.path());
  GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(main);
  gtk_widget_show(other);
  g_main_context_acquire(nullptr);
  auto app = std::make_shared<gtkp::GtkAppHandle>([main] { return GTK_WINDOW(main); }, [] { return nullptr; });
  namespace rumble = ombrel_client_core::rumble;

  // Another window active: "once" sets the hint, which goes away by itself.
  focus(other);
  ASSERT_TRUE(store.set_style(true, true, Bounce::once));
  rumble::attention_rumble(app, store, 3, true, std::nullopt);
  EXPECT_TRUE(gtk_test::spin_until([&] { return urgent(main); }));
  EXPECT_TRUE(gtk_test::spin_until([&] { return !urgent(main); }));

  // "persistent" keeps it; no unread left clears it, whatever `fresh` says.
  ASSERT_TRUE(store.set_style(true, true, Bounce::persistent));
  rumble::attention_rumble(app, store, 3, true, std::nullopt);
  EXPECT_TRUE(gtk_test::spin_until([&] { return urgent(main); }));
  rumble::attention_rumble(app, store, 0, true, std::nullopt);
  EXPECT_TRUE(gtk_test::spin_until([&] { return !urgent(main); }));

  // The main window active: no hint, and a persistent one ends.
  rumble::attention_rumble(app, store, 3, true, std::nullopt);
  EXPECT_TRUE(gtk_test::spin_until([&] { return urgent(main); }));
  focus(main);
  rumble::attention_rumble(app, store, 2, true, std::nullopt);
  EXPECT_TRUE(gtk_test::spin_until([&] { return !urgent(main); }));

  g_main_context_release(nullptr);
  gtk_widget_destroy(main);
  gtk_widget_destroy(other);
}

}  // namespace
