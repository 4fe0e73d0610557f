// The tray item on a StatusNotifierItem host, through libayatana-appindicator:
// id "ombrel-tray", a menu of "Show Ombrel Vask" and "Quit", the middle
// click showing the window (an indicator has no left-click event of its
// own: a click opens the menu). The host finds pictures by name, so the
// template pictures are written as PNG files at start into a private folder
// (0700) that the indicator names as its icon theme path; the template
// style is a light glyph under "-symbolic" names. The title is the text
// the tray task keeps current; the label beside the picture is the
// attention badge's count.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ardu_desktop/tray.hpp"

namespace ombrel_platform::gtk {

inline constexpr const char* kTrayNormalName = "ombrel-tray-symbolic";
inline constexpr const char* kTrayAttentionName = "ombrel-tray-attention-symbolic";

// The name the host finds an icon state's picture by: the two template
// names above, or "ombrel-tray-<style>-<state>" for a colour style.
std::string picture_name(ombrel_ardu_desktop::tray::Style style, int state);

// Writes the style's pictures into `folder` (made 0700 when missing); the
// reason when they could not be written.
std::expected<void, std::string> write_tray_pictures(
    const std::filesystem::path& folder, ombrel_ardu_desktop::tray::Style style = ombrel_ardu_desktop::tray::kStyle);

class AppIndicatorTray final : public ombrel_ardu_desktop::tray::TrayItem {
 public:
  // On the main thread. `on_menu` gets the item id ("show" or "quit").
  static std::expected<std::unique_ptr<AppIndicatorTray>, std::string> create(
      const std::filesystem::path& pictures, std::function<void(std::string_view)> on_menu,
      ombrel_ardu_desktop::tray::Style style = ombrel_ardu_desktop::tray::kStyle);
  ~AppIndicatorTray() override;

  void set_picture(int state) override;
  void set_title(std::string_view text) override;
  // The text beside the picture ("" for none).
  void set_label(std::string_view text);
  // Whether a StatusNotifier host took the item: without a watcher on the
  // session bus (a desktop without a tray) nobody shows it.
  bool shown() const;

 private:
  struct Parts;
  explicit AppIndicatorTray(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace ombrel_platform::gtk
