/*
 * Shows the tray item through the app indicator library, which takes its icons by name from a
 * folder. create first writes a PNG for the icon states, then builds the indicator and its
 * two-item menu; later calls to set_picture switch between those names. Parts holds the GTK
 * objects together with the callback and ids that the menu handlers point into.
 */
#include "platform_gtk/tray_appindicator.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <system_error>

#include "ardu_desktop/context.hpp"

namespace ombrel_platform::gtk {

namespace tray = ombrel_ardu_desktop::tray;
namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> write_png(const fs::path& file, std::span<const std::uint8_t> rgba, int side) {
  // The pixbuf borrows the bytes without copying, so rgba must hold side * side * 4 of them until
  // the save is done. For side 32 a row is 128 bytes and the picture 4096.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4,
                                               nullptr, nullptr);
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (ok) return {};
  std::string why = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return std::unexpected("cannot write " + file.string() + ": " + why);
}

}  // namespace

// Both the writing and the choosing of pictures go through this function, so file names and icon
// names can't drift apart. For on_dark and state 1 it gives ombrel-tray-on-dark-1.
std::string picture_name(tray::Style style, int state) {
  switch (style) {
    case tray::Style::on_dark: return "ombrel-tray-on-dark-" + std::to_string(state);
    case tray::Style::on_light: return "ombrel-tray-on-light-" + std::to_string(state);
    case tray::Style::mark: return "ombrel-tray-mark-" + std::to_string(state);
    case tray::Style::template_picture: break;
  }
  // The template style has just two names: state 2 gets the attention one, any other state the
  // normal one.
  return state == 2 ? kTrayAttentionName : kTrayNormalName;
}

std::expected<void, std::string> write_tray_pictures(const fs::path& folder, tray::Style style) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot make " + folder.string() + ": " + ec.message());
  ::chmod(folder.c_str(), 0700);
  for (int state = 0; state < tray::kIconStates; ++state) {
    // Stops at the first picture that fails; those already written stay in the folder.
    if (auto r = write_png(folder / (picture_name(style, state) + ".png"), tray::pixels(style, state, 32), 32); !r)
      return r;
  }
  return {};
}

struct AppIndicatorTray::Parts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // The menu handlers keep pointers to this callback and to the two ids below, so Parts must stay
  // at one address while the menu exists. Moving the unique_ptr that owns it is fine.
  std::function<void(std::string_view)> on_menu;
  std::string show_id{tray::kShowId};
  std::string quit_id{tray::kQuitId};
  int shown = 0;
  tray::Style style = tray::kStyle;
};

namespace {

struct ItemData {
  std::function<void(std::string_view)>* on_menu;
  const std::string* id;
};

GtkWidget* add_item(GtkWidget* menu, std::string_view title, std::function<void(std::string_view)>* on_menu,
                    const std::string* id) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(title).c_str());
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* d = static_cast<ItemData*>(data);
        // An empty callback makes the menu items do nothing.
        if (*d->on_menu) (*d->on_menu)(*d->id);
      }),
      new ItemData{on_menu, id}, [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
      GConnectFlags{});
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

}  // namespace

std::expected<std::unique_ptr<AppIndicatorTray>, std::string> AppIndicatorTray::create(
    const fs::path& pictures, std::function<void(std::string_view)> on_menu, tray::Style style) {
  // The pictures must be on disk before the indicator is given the name of one.
  if (auto written = write_tray_pictures(pictures, style); !written) return std::unexpected(written.error());
  // Without a StatusNotifierWatcher the library falls back to a status icon,
  // and that fallback reads past the icon theme's search path unless the
  // pictures' folder is already on it; there it also finds the pictures.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), pictures.c_str());
  auto parts = std::make_unique<Parts>();
  parts->on_menu = std::move(on_menu);
  parts->style = style;
  parts->indicator = app_indicator_new_with_path(std::string(tray::kTrayId).c_str(), picture_name(style, 0).c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, pictures.c_str());
  // Nothing needs releasing on this path, as the menu isn't made yet.
  if (parts->indicator == nullptr) return std::unexpected(std::string("the tray item could not be made"));
  parts->menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes the menu ours until the destructor drops
  // it.
  g_object_ref_sink(parts->menu);
  GtkWidget* show = add_item(parts->menu, tray::kShowTitle, &parts->on_menu, &parts->show_id);
  add_item(parts->menu, tray::kQuitTitle, &parts->on_menu, &parts->quit_id);
  app_indicator_set_menu(parts->indicator, GTK_MENU(parts->menu));
  // The middle click shows the window, as a left click does elsewhere.
  app_indicator_set_secondary_activate_target(parts->indicator, show);
  app_indicator_set_title(parts->indicator, std::string(ombrel_ardu_desktop::kProductName).c_str());
  // A new indicator starts passive, which hides it; it is made active once the menu and title are
  // in place.
  app_indicator_set_status(parts->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<AppIndicatorTray>(new AppIndicatorTray(std::move(parts)));
}

AppIndicatorTray::AppIndicatorTray(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

AppIndicatorTray::~AppIndicatorTray() {
  if (parts_->indicator != nullptr) g_object_unref(parts_->indicator);
  if (parts_->menu != nullptr) g_object_unref(parts_->menu);
}

// The state must be one that write_tray_pictures covered, from 0 to kIconStates - 1, or the name
// has no file behind it. The product name serves as the icon's accessible description.
void AppIndicatorTray::set_picture(int state) {
  app_indicator_set_icon_full(parts_->indicator, picture_name(parts_->style, state).c_str(),
                              std::string(ombrel_ardu_desktop::kProductName).c_str());
}

void AppIndicatorTray::set_title(std::string_view text) {
  app_indicator_set_title(parts_->indicator, std::string(text).c_str());
}

void AppIndicatorTray::set_label(std::string_view text) {
  // The null is the width guide, the longest text a host could reserve room for; none is given.
  app_indicator_set_label(parts_->indicator, std::string(text).c_str(), nullptr);
}

// Reads the library's own view of whether a tray host has taken the item. It can change while the
// program runs, so the result isn't stored.
bool AppIndicatorTray::shown() const {
  gboolean connected = FALSE;
  g_object_get(parts_->indicator, "connected", &connected, nullptr);
  return connected != FALSE;
}

}  // namespace ombrel_platform::gtk
