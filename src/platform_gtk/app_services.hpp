// What the command table and the script bridge reach in the desktop app:
// the page's channels (through the bridge), the resource folder, the
// opener, the native file dialog, the in-process runner's settings, and the
// main window's operations for the page's `window` calls.
//
// The resource folder is "resources" beside the program (the build copies
// the source tree's resources/ there).
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <optional>

#include "ardu_desktop/bridge.hpp"
#include "ardu_desktop/commands.hpp"
#include "platform_gtk/bridge.hpp"
#include "platform_gtk/file_dialog.hpp"

namespace ombrel_platform::gtk {

class AppServices final : public ombrel_ardu_desktop::commands::Shell, public ombrel_ardu_desktop::bridge::Host {
 public:
  using Settings = std::function<std::optional<ombrel_runner::ws::conn::SettingsPlace>()>;

  // `main` gives the main window (or null), on the main thread.
  AppServices(std::function<GtkWindow*()> main, Settings settings);

  // The bridge of the main window, once it exists; it must live as long as
  // the services.
  void set_bridge(Bridge* bridge) { bridge_.store(bridge); }
  Bridge* bridge() const { return bridge_.load(); }

  // commands::Shell
  std::shared_ptr<ombrel_ardu_desktop::hub_links::Channel> channel(std::string_view ref) override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  ombrel_ardu_desktop::FileDialog& file_dialog() override { return dialog_; }
  std::optional<ombrel_runner::ws::conn::SettingsPlace> settings_place() override { return settings_(); }

  // bridge::Host, on the main thread
  std::expected<nlohmann::ordered_json, std::string> window_call(std::string_view op) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> reveal_item(std::string_view path) override;
  void page_event(std::string_view event, const nlohmann::json& payload) override;

 private:
  std::function<GtkWindow*()> main_;
  Settings settings_;
  NativeFileDialog dialog_;
  std::atomic<Bridge*> bridge_{nullptr};
};

}  // namespace ombrel_platform::gtk
