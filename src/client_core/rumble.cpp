/*
 * Decides from the focus, the user's style and the counts what the launcher badge shows and
 * whether the window asks for attention. One state object, used on the main thread, remembers the
 * last badge and the bounce in progress, so that ending a bounce can resend the badge with its
 * count unchanged.
 */
#include "client_core/rumble.hpp"

#include <mutex>
#include <vector>

#include "platform/launcher_badge.hpp"

namespace ombrel_client_core::rumble {

using attention_style::Bounce;

namespace {

std::mutex sinks_mutex;
// Allocated once and never freed, so the list stays usable while static objects are destroyed at
// exit. Callers hold sinks_mutex.
std::vector<BadgeSink>& sinks() {
  static auto* list = new std::vector<BadgeSink>;
  return *list;
}

// Main thread only.
struct State {
  bool urgent = false;
  std::uint64_t generation = 0;  // a once-bounce's timer acts only if still current
  std::int64_t count = 0;
  bool count_visible = false;
};
State state;

void set_badge(std::optional<std::int64_t> count, bool urgent) {
  state.count = count.value_or(0);
  state.count_visible = count.has_value();
  ombrel_platform::launcher_badge::update(state.count, state.count_visible, urgent);
  // The sinks run from a copy, outside the lock, so a sink may itself add another without a
  // deadlock.
  std::vector<BadgeSink> copy;
  {
    std::lock_guard lock(sinks_mutex);
    copy = sinks();
  }
  for (const auto& sink : copy) sink(count);
}

// Raising the generation outdates any pending timer. tell_launcher is false where set_badge has
// just sent the new urgency.
void stop_bounce(const App& app, bool tell_launcher) {
  ++state.generation;
  const bool was = state.urgent;
  state.urgent = false;
  if (MainWindow* window = app->main_window()) window->set_urgency_hint(false);
  if (tell_launcher && was) ombrel_platform::launcher_badge::update(state.count, state.count_visible, false);
}

// none ends a bounce in progress, while no_call leaves it running, so an update that is not fresh
// does not cut off a persistent bounce.
enum class Call { none, informational, critical, no_call };

}  // namespace

void add_badge_sink(BadgeSink sink) {
  std::lock_guard lock(sinks_mutex);
  sinks().push_back(std::move(sink));
}

void attention_rumble(const App& app, const attention_style::AttentionStyleStore& store, std::int64_t unread,
                      bool fresh, std::optional<std::int64_t> loud) {
  on_main(app, [&] {
    MainWindow* window = app->main_window();
    if (window == nullptr) return;
    const bool focused = window->is_active().value_or(false);
    const auto style = store.style();
    // loud, when given, replaces unread for the bounce alone: unread 3 with loud 0 can show a
    // badge of 3 but starts no bounce.
    const std::int64_t level = loud.value_or(unread);

    Call call = Call::no_call;
    if (focused || level <= 0 || style.bounce == Bounce::off) {
      call = Call::none;
    } else if (fresh && style.bounce == Bounce::once) {
      call = Call::informational;
    } else if (fresh && style.bounce == Bounce::persistent) {
      call = Call::critical;
    }
    const bool urgent_after = call == Call::no_call ? state.urgent : call != Call::none;

    // The badge first, then the bounce.
    set_badge(style.badge && unread > 0 ? std::optional(unread) : std::nullopt, urgent_after);

    switch (call) {
      case Call::none:
        stop_bounce(app, false);
        break;
      case Call::informational: {
        // If one bounce takes generation 5 and another takes 6 half a second later, the first
        // timer finds 6 and leaves the second bounce its full time.
        const auto generation = ++state.generation;
        state.urgent = true;
        window->set_urgency_hint(true);
        app->run_on_main_after(kOnceBounce, [app, generation] {
          if (state.generation == generation && state.urgent) stop_bounce(app, true);
        });
        break;
      }
      case Call::critical:
        ++state.generation;
        state.urgent = true;
        window->set_urgency_hint(true);
        break;
      case Call::no_call:
        break;
    }
  });
}

void request_badge_authorization() {}

void focus_returned(const App& app) {
  on_main(app, [&] {
    if (state.urgent) stop_bounce(app, true);
  });
}

}  // namespace ombrel_client_core::rumble
