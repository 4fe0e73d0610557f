// The bounce on a real X window: while the main window is not active, the
// attention rule sets its urgency hint as X clients read it (XGetWMHints
// through python3-xlib), "once" takes it back by itself, "persistent" keeps
// it until nothing is unread. (Xvfb has no window manager, so GTK never
// counts a window active here; the active case is the rule's own test.)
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

TEST(AttentionWindow, TheBounceIsTheUrgencyHintOfTheMainWindow) {
  if (const auto why = gtk_test::display(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("/usr/bin/python3 -c 'import Xlib' 2>/dev/null") != 0) GTEST_SKIP() << "python3-xlib is needed";
  ombrel_test::TempDir root;
  const auto store = AttentionStyleStore::with_scope(root.path());
  GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(main);
  gtk_widget_show(other);
  g_main_context_acquire(nullptr);
  auto app = std::make_shared<gtkp::GtkAppHandle>([main] { return GTK_WINDOW(main); }, [] { return nullptr; });
  namespace rumble = ombrel_client_core::rumble;

  // Another window shown, the main one not active: "once" sets the hint,
  // which goes away by itself.
  ASSERT_TRUE(gtk_test::spin_until([&] { return gtk_widget_get_mapped(main) && gtk_widget_get_mapped(other); }));
  ASSERT_FALSE(gtk_window_is_active(GTK_WINDOW(main)));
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

  g_main_context_release(nullptr);
  gtk_widget_destroy(main);
  gtk_widget_destroy(other);
}

}  // namespace
