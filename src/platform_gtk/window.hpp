// The main window: a GtkWindow holding the web view, seen by the desktop
// shell's operations as a `MainWindow`. Positions and sizes are physical
// pixels (GTK's logical ones times the window's scale). On Wayland a window
// cannot read its position, so `position()` answers none there and nothing
// is saved. Every call here runs on the GTK main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ardu_desktop/context.hpp"
#include "ardu_desktop/setup.hpp"
#include "ardu_desktop/window_ops.hpp"
#include "platform_gtk/webview.hpp"

namespace ombrel_platform::gtk {

class Window final : public ombrel_ardu_desktop::window_ops::MainWindow {
 public:
  // Called with the new web view before it loads anything (the script
  // bridge goes in here).
  using BeforeLoad = std::function<void(WebKitWebView*, const ombrel_ardu_desktop::setup::WindowSpec&)>;

  // Builds the window of `spec` around a new web view on `context` and
  // starts loading the window's URL; the window is not shown yet.
  Window(const WebContext& context, const ombrel_ardu_desktop::setup::WindowSpec& spec,
         const BeforeLoad& before_load = {});
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  void show() override;
  void unminimize() override;
  void focus() override;
  void maximize() override;
  void set_size(std::uint32_t w, std::uint32_t h) override;
  void set_position(std::int64_t x, std::int64_t y) override;
  std::optional<bool> is_maximized() const override;
  std::optional<ombrel_ardu_desktop::window_ops::Point> position() const override;
  std::optional<ombrel_ardu_desktop::window_ops::Size> size() const override;

  void set_icon(const ombrel_ardu_desktop::IconPixels& icon);

 private:
  int scale() const;

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// The monitors of the default display (physical pixels) and the primary
// one's position, when the display names one.
std::vector<ombrel_ardu_desktop::window_ops::Rect> monitors();
std::optional<ombrel_ardu_desktop::window_ops::Point> primary_monitor();

// What the set-up hook asks of the shell, done with GTK: builds the window
// "main" (kept here for the life of the app), the monitors, the scheme's
// backup reader and the window icon.
class SetupShell final : public ombrel_ardu_desktop::setup::Shell {
 public:
  SetupShell(const WebContext& context, ombrel_ardu_desktop::scheme::Scheme& app) : context_(context), app_(app) {}

  std::expected<ombrel_ardu_desktop::window_ops::MainWindow*, std::string> build_main_window(
      const ombrel_ardu_desktop::setup::WindowSpec& spec) override;
  std::vector<ombrel_ardu_desktop::window_ops::Rect> monitors() const override;
  std::optional<ombrel_ardu_desktop::window_ops::Point> primary_monitor() const override;
  void set_backup(ombrel_ardu_desktop::scheme::BackupReader reader) override { app_.set_backup(std::move(reader)); }
  void set_window_icon(ombrel_ardu_desktop::window_ops::MainWindow& window,
                       const ombrel_ardu_desktop::IconPixels& icon) override;

  Window* main() const { return main_.get(); }
  // Given to the main window's web view before it loads.
  void set_before_load(Window::BeforeLoad before_load) { before_load_ = std::move(before_load); }

 private:
  const WebContext& context_;
  ombrel_ardu_desktop::scheme::Scheme& app_;
  std::unique_ptr<Window> main_;
  Window::BeforeLoad before_load_;
};

// The window's close button never closes it: `on_close` runs instead.
void on_close_request(Window& window, std::function<void()> on_close);

// True when GDK talks to a Wayland compositor.
bool on_wayland();

}  // namespace ombrel_platform::gtk
