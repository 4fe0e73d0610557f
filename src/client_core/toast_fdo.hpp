// Notifications on the freedesktop notification server, with their clicks.
//
// The notification carries no session: the `Click` of the notification last
// shown stays in this process, keyed by its id, so nothing the server or
// another client of the bus sends can choose the session a click opens. A
// click on the notification itself (the action "default") brings the window
// "main" forward and tells the page "ombrel:notification-click".
//
// "Bundle present" here means a notification service on the session bus:
// without one nothing is handed to the server and `show` answers false.
#pragma once

#include <optional>
#include <string_view>

#include "client_core/app_handle.hpp"
#include "client_core/toast.hpp"

namespace ombrel_client_core::toast_fdo {

inline constexpr std::string_view kTarget = "ombrel_client_core::toast_fdo";
inline constexpr std::string_view kClickEvent = "ombrel:notification-click";

// True when the session bus has (or can start) a notification service.
bool service_present();

// False only without a notification service; true once the notification
// was handed over, or when the window "main" is active (nothing is shown to
// a user who is looking at the app). A refusal by the server is followed by
// a plain notification from the main loop.
bool show(const App& app, std::string_view title, std::string_view body, const std::optional<toast::Click>& click);

// Takes the notification away. Runs on the main loop (posted there when
// called elsewhere).
void dismiss();

// Installs the click handler once per process; on the main thread only.
bool install_click_handler(const App& app);

// What a click does on the main loop: the window forward, then the event.
void route_click(const App& app, const std::optional<toast::Click>& click);

}  // namespace ombrel_client_core::toast_fdo
