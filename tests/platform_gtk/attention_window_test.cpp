// The bounce on a real X window: while the main window is not active, the
// attention rule sets its urgency hint as X clients read it (the WM_HINTS
// property on the server), "once" takes it back by itself, "persistent" keeps
// it until nothing is unread. (Xvfb has no window manager, so GTK never
// counts a window active here; the active case is the rule's own test.)
#include <gtest/gtest.h>

#include "client_core/rumble.hpp"
#include "common/temp_env.hpp"
#include "gtk_support.hpp"
#include "platform_gtk/app_handle.hpp"

namespace {

namespace gtkp = ombrel_platform::gtk;
using ombrel_client_core::attention_style::AttentionStyleStore;
using ombrel_client_core::attention_style::Bounce;

// Whether the window's WM_HINTS, read back from the X server as other
// clients see them, carry the urgency flag (bit 8 of the first field). The
// read is a round trip on the test's own connection, so it is fast enough
// to catch the one-second "once" hint even on a loaded machine.
bool urgent(GtkWidget* w) {
  const GdkAtom hints = gdk_atom_intern_static_string("WM_HINTS");
  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gtk_widget_get_window(w), hints, hints, 0, 9 * 4, FALSE, &type, &format, &length, &data))
    return false;
  // Format-32 data comes as an array of longs.
  const bool on = format == 32 && length >= static_cast<gint>(sizeof(long)) &&
                  (reinterpret_cast<const long*>(data)[0] & (1L << 8)) != 0;
  g_free(data);
  return on;
}

TEST(AttentionWindow, TheBounceIsTheUrgencyHintOfTheMainWindow) {
  if (const auto why = gtk_test::display(); !why.empty()) GTEST_SKIP() << why;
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
