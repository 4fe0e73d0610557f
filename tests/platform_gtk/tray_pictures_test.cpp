// The tray's pictures as the indicator host reads them: PNG files by name
// in a private folder.
#include "platform_gtk/tray_appindicator.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "temp_dir.hpp"

namespace {

namespace gtkp = ombrel_platform::gtk;

TEST(TrayPictures, WrittenAsPngsInAPrivateFolder) {
  ombrel_test::TempDir dir;
  const auto folder = dir.path() / "tray";
  ASSERT_TRUE(gtkp::write_tray_pictures(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {gtkp::kTrayNormalName, gtkp::kTrayAttentionName}) {
    SCOPED_TRACE(name);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((folder / (std::string(name) + ".png")).c_str(), &error);
    ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    g_object_unref(pixbuf);
  }
  // Written again over the old ones at the next start.
  EXPECT_TRUE(gtkp::write_tray_pictures(folder));
}

}  // namespace
