// The tray's pictures as the indicator host reads them: PNG files by name
// in a private folder.
#include "platform_gtk/tray_appindicator.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "temp_dir.hpp"

namespace {

namespace gtkp = ombrel_platform::gtk;
namespace tray = ombrel_ardu_desktop::tray;

// The pixels of a PNG as GdkPixbuf reads them back, RGBA rows top down.
std::vector<std::uint8_t> read_png(const std::filesystem::path& file) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (pixbuf == nullptr) {
    ADD_FAILURE() << file << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return {};
  }
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  std::vector<std::uint8_t> rgba;
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < 32; ++y) {
    const guchar* row = data + y * gdk_pixbuf_get_rowstride(pixbuf);
    rgba.insert(rgba.end(), row, row + 32 * 4);
  }
  g_object_unref(pixbuf);
  return rgba;
}

TEST(TrayPictures, WrittenAsPngsInAPrivateFolder) {
  ombrel_test::TempDir dir;
  const auto folder = dir.path() / "tray";
  ASSERT_TRUE(gtkp::write_tray_pictures(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {gtkp::kTrayNormalName, gtkp::kTrayAttentionName}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_png(folder / (std::string(name) + ".png")).empty());
  }
  // Written again over the old ones at the next start.
  EXPECT_TRUE(gtkp::write_tray_pictures(folder));
}

// Every style's pictures reach the host as they are drawn. In the template
// style the steady attention state looks like the normal one, so only the
// blink shows; a colour style tells all three states apart.
TEST(TrayPictures, EachStyleShowsItsStates) {
  using tray::Style;
  for (Style style : {Style::template_picture, Style::on_dark, Style::on_light, Style::mark}) {
    SCOPED_TRACE(static_cast<int>(style));
    ombrel_test::TempDir dir;
    ASSERT_TRUE(gtkp::write_tray_pictures(dir.path(), style));
    std::vector<std::vector<std::uint8_t>> shown;
    for (int state = 0; state < tray::kIconStates; ++state) {
      const auto drawn = tray::pixels(style, state, 32);
      ASSERT_EQ(drawn.size(), 32u * 32u * 4u);
      ASSERT_EQ(tray::pixels(style, state, 16).size(), 16u * 16u * 4u);
      shown.push_back(read_png(dir.path() / (gtkp::picture_name(style, state) + ".png")));
      EXPECT_TRUE(std::equal(drawn.begin(), drawn.end(), shown.back().begin(), shown.back().end()));
    }
    EXPECT_EQ(shown[0] == shown[1], style == Style::template_picture);
    EXPECT_NE(shown[1], shown[2]);
    EXPECT_NE(shown[0], shown[2]);
  }
}

}  // namespace
