// The main window's geometry across restarts: `window-state.json` under the
// state root holds the outer position, the inner size (physical pixels) and
// whether the window was maximized. At start it is read back and fitted onto
// the monitors present, so a window saved on a monitor that has gone, or
// larger than the screen, still opens whole and visible.
//
// The window system stays behind `WindowHost`, which the GTK shell
// implements; `restore_main_window` and `save_main_window` are the shell's
// whole use of this module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_client_core::window_state {

inline constexpr std::string_view kFileName = "window-state.json";
// The smallest fitted window (when the monitor can hold it).
inline constexpr std::uint32_t kMinWidth = 640;
inline constexpr std::uint32_t kMinHeight = 480;

struct WinState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool maximized = false;
  bool operator==(const WinState&) const = default;
};

// A monitor, or a fitted window: position and size in physical pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const Rect&) const = default;
};

// The file's text: one object, keys x, y, w, h, maximized in that order,
// two-space indentation, no newline at the end.
std::string encode(const WinState& state);
// An object with all five keys (others ignored; none twice; each of its
// type and width) or an array of the five values in order; nothing after it.
std::optional<WinState> decode(std::string_view text);

// The file in the state root; nothing when there is no state root, no file
// or no valid content. Never logs.
std::optional<WinState> load();
std::optional<WinState> load_from(const std::filesystem::path& state_root);
// Writes the file through a temporary sibling (process id and a counter in
// its name) and a rename; the default file mode. Every failure is dropped.
void save(const WinState& state);
void save_to(const std::filesystem::path& state_root, const WinState& state);

// Fits a saved window onto the monitors present: the monitor with the
// largest overlap (the first on ties), or the one at `fallback` (the last
// when past the end) when none overlaps; the size raised to 640 × 480 and
// limited to the monitor (a monitor smaller than that gives its own size),
// the position moved so the window lies on the monitor. With no monitors the
// position stays and the size is only raised.
Rect clamp(const WinState& state, const std::vector<Rect>& monitors, std::size_t fallback);

// The fallback monitor: the first whose position equals the primary
// monitor's, else 0.
std::size_t fallback_index(const std::vector<Rect>& monitors, std::optional<Rect> primary);

// What the shell's main window offers this module. Reads that fail give
// nothing (under Wayland a window has no readable position).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Empty when the monitors cannot be listed.
  virtual std::vector<Rect> monitors() = 0;
  virtual std::optional<Rect> primary_monitor() = 0;
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() = 0;
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size() = 0;
  virtual std::optional<bool> is_maximized() = 0;
  // Inner size, then outer position.
  virtual void place(const Rect& rect) = 0;
  virtual void maximize() = 0;
};

// At start: the saved geometry fitted onto the monitors, placed, then
// maximized when it was. False when nothing was saved (the window keeps its
// configured size and position).
bool restore_main_window(WindowHost& window);
// At the close button, "Minimize to tray" and quit: reads the window and
// saves it. A failed maximized read counts as not maximized; a failed
// position or size read saves nothing.
void save_main_window(WindowHost& window);

}  // namespace ombrel_client_core::window_state
