// Desktop notifications over org.freedesktop.Notifications (libnotify).
//
// One kept notification, the "slot", is updated and shown again for every
// new notice, so the server replaces the one still shown (replaces_id), and
// closing it takes it away. The body is escaped when the server reads markup
// (agent text is never markup; the summary is plain text for every server);
// the action "default" is offered only when the server lists "actions".
// Every notification carries the desktop entry "ombrel-vask" and
// suppress-sound: the page plays the app's own sounds.
//
// Everything here runs on the GLib main thread (libnotify's proxy and its
// signals live on the default main context).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ombrel_platform::notify_fdo {

inline constexpr const char* kAppName = "Ombrel Vask";
inline constexpr const char* kDesktopEntry = "ombrel-vask";

// True when the session bus has an owner of org.freedesktop.Notifications
// or can start one. False without a session bus.
bool service_present();

// Called on the main thread with the notification's id when the user
// clicks the notification itself (the action "default").
using OnDefault = std::function<void(std::uint32_t id)>;

// Shows the slot's notification; gives its id, or the server's error text.
// `on_default` is kept until the next show of the slot.
std::expected<std::uint32_t, std::string> show_slot(std::string_view title, std::string_view body,
                                                    OnDefault on_default);

// Closes the slot's notification when one was shown. Nothing is reported.
void close_slot();

// A notification of its own with this title and body and no action.
std::expected<void, std::string> show_plain(std::string_view title, std::string_view body);

}  // namespace ombrel_platform::notify_fdo
