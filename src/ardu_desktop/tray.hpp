// The tray item: it brings the main window back after "Minimize to tray",
// quits at once, and shows at a glance how many sessions run and how many
// need the user. Its title carries the counts every 500 ms; its picture
// blinks while a session with a loud alert waits and the main window is
// not in front. The same task takes the attention notification away once
// the user brings the window to the front.
//
// `tray_tick` is the whole decision, pure; `tray_blink` is the task around
// it. The tray item itself stays behind `TrayItem`, which the GTK shell
// implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/app_handle.hpp"
#include "client_core/update/state.hpp"
#include "runner/session/sessions.hpp"

namespace ombrel_ardu_desktop::tray {

inline constexpr std::string_view kTrayId = "ombrel-tray";
inline constexpr std::string_view kShowId = "show";
inline constexpr std::string_view kQuitId = "quit";
inline constexpr std::string_view kShowTitle = "Show Ombrel Vask";
inline constexpr std::string_view kQuitTitle = "Quit";
inline constexpr std::chrono::milliseconds kPeriod{500};

// Icon states: 0 normal, 1 attention (steady), 2 the blink's other picture.
// Pictures come in the template style, which the panel tints like its own
// icons (there states 0 and 1 share one picture, so only the blink shows),
// and in three colour styles for panels that show pictures as they are: a
// light mark for dark panels, a dark one for light panels, and the app's
// whole mark on its square. This build shows the template style.
enum class Style { template_picture, on_dark, on_light, mark };
inline constexpr Style kStyle = Style::template_picture;
inline constexpr int kIconStates = 3;
// The picture of an icon state in a style (RGBA, rows top down) at 32 or 16
// pixels a side.
std::span<const std::uint8_t> pixels(Style style, int state, int side);

// What the tick reads of one session that has not ended.
struct Note {
  bool alerting = false;  // holds an unread alert
  bool quiet = false;     // alerting, and the alert is quiet
  bool muted = false;
};

// What carries over from tick to tick.
struct BlinkState {
  int phase = 1;                  // 0 or 1
  std::optional<int> last_shown;  // the icon state last handed to the tray
  bool was_focused = false;       // the main window at the previous tick
};

struct Tick {
  int state = 0;
  std::optional<int> new_picture;  // set only when the picture changes
  std::string title;
  bool dismiss = false;  // the window came to the front: the notification goes
};

// "Ombrel Vask — {} session(s)", with ", {} needs you" while any does.
std::string title(std::size_t sessions, std::size_t needing);

// One tick. `focused` is none when the window is missing or cannot tell;
// without a tray item (`tray_present` false) the picture is not counted as
// shown.
Tick tray_tick(std::span<const Note> notes, std::optional<bool> focused, bool tray_present, BlinkState& state);

// The notes of the sessions that have not ended, taken under the map.
boost::asio::awaitable<std::vector<Note>> note_sessions(std::shared_ptr<ombrel_runner::session::Sessions> sessions);

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void set_picture(int state) = 0;
  virtual void set_title(std::string_view text) = 0;
};

// What the task needs of the shell.
class Host {
 public:
  virtual ~Host() = default;
  virtual void post(std::function<void()> task) = 0;
  // On the main thread: whether the window "main" has the focus (none when
  // it is missing or cannot tell), the tray item (null when missing), and
  // taking the attention notification away.
  virtual std::optional<bool> main_focused() = 0;
  virtual TrayItem* tray_item() = 0;
  virtual void dismiss() = 0;
};

// The task "tray blink": a tick at once, then every 500 ms, for ever. It
// holds the sessions map only while it notes them; the window and the tray
// are asked and changed on the main thread.
boost::asio::awaitable<void> tray_blink(Host& host, std::shared_ptr<ombrel_runner::session::Sessions> sessions);

// What the tray menu does with an item id ("show" or "quit", exactly);
// anything else does nothing.
void on_tray_menu(std::string_view id, const std::function<void()>& show, const std::function<void()>& quit);

// The update check of the start, once.
boost::asio::awaitable<void> check_updates_once(ombrel_client_core::App app,
                                                std::shared_ptr<ombrel_client_core::update::Updates> updates);

}  // namespace ombrel_ardu_desktop::tray
