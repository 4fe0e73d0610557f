// Small operations on the main window shared by the set-up hook, the tray,
// the quit and close paths and the menu: bringing it to the front, saving
// and restoring its geometry, the primary monitor's index, the tray icon.
// The window is reached through `MainWindow`, so these operations do not
// depend on the toolkit that draws it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ardu_desktop/context.hpp"

namespace ombrel_ardu_desktop::window_ops {

// Positions and sizes are physical pixels.
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  std::int64_t w = 0;
  std::int64_t h = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
  bool operator==(const Rect&) const = default;
};

// The saved geometry of the main window.
struct Geometry {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
  bool maximized = false;
  bool operator==(const Geometry&) const = default;
};

// The window "main" as these operations see it. Every request may fail
// quietly (the window is going away); questions answer none when they
// cannot be answered (a window system that does not tell positions).
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void maximize() = 0;
  virtual void set_size(std::uint32_t w, std::uint32_t h) = 0;
  virtual void set_position(std::int64_t x, std::int64_t y) = 0;
  virtual std::optional<bool> is_maximized() const = 0;
  virtual std::optional<Point> position() const = 0;
  virtual std::optional<Size> size() const = 0;
};

// Show, unminimize, focus, in this order; nothing without a window.
void show_main(MainWindow* window);

// Reads maximized (false when unknown), position and size; writes them
// through `save` only when position and size were both read.
void save_geometry(const MainWindow& window, const std::function<void(const Geometry&)>& save);

// The index of the first monitor whose position is the primary monitor's;
// none when there is no primary or it is not in the list.
std::optional<std::size_t> monitor_index(std::span<const Rect> monitors, std::optional<Point> primary);

// Fits a saved geometry to the monitors, preferring the monitor at the
// fallback index when the saved rectangle overlaps none.
using Clamp = std::function<Rect(const Geometry& saved, std::span<const Rect> monitors, std::size_t fallback)>;

// Sizes and places the window at the clamped rectangle (sizes saturated to
// 32 bits), then maximizes it when the saved state was maximized. The
// primary monitor's index falls back to 0.
void restore_geometry(MainWindow& window, const Geometry& saved, std::span<const Rect> monitors,
                      std::optional<Point> primary, const Clamp& clamp);

// An owned copy of the tray's 32 × 32 RGBA icon.
IconPixels tray_icon();

// The debug note when notification clicks cannot be received.
void note_no_click_handler();

}  // namespace ombrel_ardu_desktop::window_ops
