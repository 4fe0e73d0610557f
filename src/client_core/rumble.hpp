// The launcher badge and the bounce: the page's attention count becomes the
// LauncherEntry count (and the tray label, through the badge sinks), and a
// fresh need sets the main window's urgency hint: for about a second for the
// bounce "once", until the window gets the focus for "persistent".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "client_core/app_handle.hpp"
#include "client_core/attention_style.hpp"

namespace ombrel_client_core::rumble {

inline constexpr std::chrono::milliseconds kOnceBounce{1000};

// The badge as the page sees it: the count, or none to clear it.
using BadgeSink = std::function<void(std::optional<std::int64_t> count)>;
// A further badge sink (the tray item's label); called on the main thread.
void add_badge_sink(BadgeSink sink);

void attention_rumble(const App& app, const attention_style::AttentionStyleStore& store, std::int64_t unread,
                      bool fresh, std::optional<std::int64_t> loud);

// Nothing to ask on this platform: notification servers need no permission.
void request_badge_authorization();

// The window "main" got the focus: a bounce in progress ends.
void focus_returned(const App& app);

}  // namespace ombrel_client_core::rumble
