/*
 * Keeps the tray icon, its title and the attention notification in step with the sessions. Each
 * round of tray_blink collects notes under the sessions lock, asks the main thread for focus and
 * tray presence, lets tray_tick decide, and posts the outcome back to the main thread. The
 * BlinkState lives in that coroutine and is not touched by the posted tasks, so it needs no lock.
 * Those tasks hold the host by reference, so it must outlive the coroutine and whatever is still
 * queued.
 */
#include "ardu_desktop/tray.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ardu_desktop/context.hpp"
#include "client_core/update/check.hpp"

namespace ombrel_ardu_desktop::tray {

namespace asio = boost::asio;

namespace {

#include "ardu_desktop/tray_icons.inc"

struct Asked {
  std::optional<bool> focused;
  bool tray_present = false;
};

// Asks the main thread and resumes on the task's own executor.
asio::awaitable<Asked> ask_main(Host& host) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Asked)>(
      [&host, ex](auto handler) {
        // The posted task becomes a std::function, which needs a copyable callable, while the
        // awaitable's handler can only be moved; the shared_ptr bridges that.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        host.post([&host, ex, shared] {
          Asked asked{host.main_focused(), host.tray_item() != nullptr};
          asio::post(ex, [shared, asked]() mutable { std::move (*shared)(asked); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

std::span<const std::uint8_t> pixels(Style style, int state, int side) {
  using Picture = std::span<const std::uint8_t>;
  using States = std::array<Picture, kIconStates>;
  // Any side other than 16 gets the 32 pixel picture, and a state outside 0 to 2 is clamped to
  // keep the index in range.
  const bool small = side == 16;
  auto pick = [&](const States& big, const States& little) { return (small ? little : big)[std::clamp(state, 0, 2)]; };
  switch (style) {
    case Style::on_dark:
      return pick({kTrayOnDark0_32, kTrayOnDark1_32, kTrayOnDark2_32}, {kTrayOnDark0_16, kTrayOnDark1_16, kTrayOnDark2_16});
    case Style::on_light:
      return pick({kTrayOnLight0_32, kTrayOnLight1_32, kTrayOnLight2_32},
                  {kTrayOnLight0_16, kTrayOnLight1_16, kTrayOnLight2_16});
    case Style::mark:
      return pick({kTrayMark0_32, kTrayMark1_32, kTrayMark2_32}, {kTrayMark0_16, kTrayMark1_16, kTrayMark2_16});
    case Style::template_picture:
      break;
  }
  return pick({kTrayNormal32, kTrayNormal32, kTrayAttention32}, {kTrayNormal16, kTrayNormal16, kTrayAttention16});
}

std::string title(std::size_t sessions, std::size_t needing) {
  std::string text = std::string(kProductName) + " \u2014 " + std::to_string(sessions) + " session(s)";
  if (needing > 0) text += ", " + std::to_string(needing) + " needs you";
  return text;
}

Tick tray_tick(std::span<const Note> notes, std::optional<bool> focused, bool tray_present, BlinkState& state) {
  Tick tick;
  const bool in_front = focused.value_or(false);
  // True only on the change into focus, so the notification is dismissed once and not on every
  // tick. An unknown focus counts as not in front.
  tick.dismiss = in_front && !state.was_focused;
  state.was_focused = in_front;

  std::size_t loud = 0, quiet = 0;
  for (const Note& n : notes) {
    if (!n.alerting || n.muted) continue;
    (n.quiet ? quiet : loud) += 1;
  }
  const std::size_t needing = loud + quiet;
  // Quiet alerts alone give a steady 1, and a single loud one is enough to blink. With the window
  // not in front, three alerting notes, one loud, one quiet and one muted, make needing 2 and
  // level 2.
  const int level = (in_front || needing == 0) ? 0 : (loud > 0 ? 2 : 1);
  if (level == 2) {
    // phase starts at 1, so a blink shows 2, 1, 2, 1 on successive ticks. The reset to 1 in the
    // other branch makes the next blink start with 2 again.
    tick.state = state.phase + 1;
    state.phase = 1 - state.phase;
  } else {
    tick.state = level;
    state.phase = 1;
  }
  if (tray_present) {
    if (state.last_shown != tick.state) tick.new_picture = tick.state;
    state.last_shown = tick.state;
  }
  tick.title = title(notes.size(), needing);
  return tick;
}

asio::awaitable<std::vector<Note>> note_sessions(std::shared_ptr<ombrel_runner::session::Sessions> sessions) {
  std::vector<Note> notes;
  if (!sessions) co_return notes;
  auto lock = co_await sessions->mutex.lock();
  notes.reserve(sessions->map.size());
  for (const auto& [id, h] : sessions->map) {
    if (!h.cells || h.cells->ended.load()) continue;
    const bool alerting = h.cells->alert_since.load() != 0;
    // quiet counts only together with an alert, so a flag still set without one has no effect.
    notes.push_back({alerting, alerting && h.cells->alert_quiet.load(), h.cells->muted.load()});
  }
  co_return notes;
}

asio::awaitable<void> tray_blink(Host& host, std::shared_ptr<ombrel_runner::session::Sessions> sessions) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  BlinkState state;
  for (;;) {
    const std::vector<Note> notes = co_await note_sessions(sessions);
    const Asked asked = co_await ask_main(host);
    Tick tick = tray_tick(notes, asked.focused, asked.tray_present, state);
    host.post([&host, tick = std::move(tick)] {
      if (tick.dismiss) host.dismiss();
      // Asked for again, since the item may have gone after ask_main saw it.
      if (TrayItem* item = host.tray_item()) {
        if (tick.new_picture) item->set_picture(*tick.new_picture);
        item->set_title(tick.title);
      }
    });
    // Deadlines are absolute, so the time a tick takes does not add up. If the first tick takes
    // 700 ms, the wait for 500 ms returns at once and the following one aims at 1000 ms.
    next += kPeriod;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void on_tray_menu(std::string_view id, const std::function<void()>& show, const std::function<void()>& quit) {
  if (id == kShowId) {
    if (show) show();
  } else if (id == kQuitId) {
    if (quit) quit();
  }
}

asio::awaitable<void> check_updates_once(ombrel_client_core::App app,
                                         std::shared_ptr<ombrel_client_core::update::Updates> updates) {
  if (!updates) co_return;
  co_await ombrel_client_core::update::check_async(std::move(app), std::move(updates));
}

}  // namespace ombrel_ardu_desktop::tray
