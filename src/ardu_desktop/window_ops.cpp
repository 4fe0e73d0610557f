/*
 * Saving and restoring mirror each other: save_geometry reads the live window into a Geometry for
 * the caller's callback, and restore_geometry passes such a Geometry through the caller's clamp
 * before applying it. Nothing is stored here, so where the geometry is kept and how it is fitted
 * to the monitors are up to the callbacks.
 */
#include "ardu_desktop/window_ops.hpp"

#include <algorithm>
#include <limits>

#include "common/logging.hpp"

namespace ombrel_ardu_desktop::window_ops {

void show_main(MainWindow* window) {
  if (window == nullptr) return;
  window->show();
  window->unminimize();
  window->focus();
}

void save_geometry(const MainWindow& window, const std::function<void(const Geometry&)>& save) {
  bool maximized = window.is_maximized().value_or(false);
  auto pos = window.position();
  if (!pos) return;
  auto size = window.size();
  if (!size) return;
  save(Geometry{.x = pos->x, .y = pos->y, .w = size->w, .h = size->h, .maximized = maximized});
}

std::optional<std::size_t> monitor_index(std::span<const Rect> monitors, std::optional<Point> primary) {
  if (!primary) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].x == primary->x && monitors[i].y == primary->y) return i;
  }
  return std::nullopt;
}

void restore_geometry(MainWindow& window, const Geometry& saved, std::span<const Rect> monitors,
                      std::optional<Point> primary, const Clamp& clamp) {
  // The fallback 0 is passed even when the monitor list is empty, so the clamp must not index the
  // list unchecked.
  Rect r = clamp(saved, monitors, monitor_index(monitors, primary).value_or(0));
  // A plain cast would wrap, turning -1 into 4294967295; here it becomes 0.
  auto u32 = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  window.set_size(u32(r.w), u32(r.h));
  window.set_position(r.x, r.y);
  if (saved.maximized) window.maximize();
}

IconPixels tray_icon() { return window_icon(); }

void note_no_click_handler() {
  ombrel_config_common::logging::event(ombrel_config_common::logging::Level::debug, "ombrel_ardu_desktop::desktop",
                                       "no notification click handler (not an app bundle)");
}

}  // namespace ombrel_ardu_desktop::window_ops
