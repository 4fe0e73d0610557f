/*
 * Shows notifications in one slot of the notification service and turns a click into a raised
 * window and an event for the page. Showing records the id and session; a click comes back with
 * the id alone, is matched against that record and is posted to the main loop through the
 * installed handler. The handler should be installed before the first notification, since clicks
 * without one are only logged.
 */
#include "client_core/toast_fdo.hpp"

#include <atomic>
#include <cstdint>

#include "common/logging.hpp"
#include "platform/glib_main.hpp"
#include "platform/notify_fdo.hpp"

namespace ombrel_client_core::toast_fdo {

namespace logging = ombrel_config_common::logging;
namespace notify_fdo = ombrel_platform::notify_fdo;
using toast::Click;

namespace {

// Posts the routing to the main loop instead of doing it inside the notification callback. The
// posted closure holds its own copy of the app handle and the session.
struct ClickHandler {
  App app;
  void operator()(std::optional<Click> click) const {
    auto a = app;
    if (!app->run_on_main([a, click = std::move(click)] { route_click(a, click); })) {
      OMBREL_LOG(logging::Level::debug, kTarget, "notification click arrived with no event loop to act on",
                 {"error", "the main loop has ended"});
    }
  }
};

// Filled once for the life of the process.
std::atomic<ClickHandler*> CLICK_HANDLER{nullptr};

// The notification last shown and its session (main thread only).
struct Shown {
  std::uint32_t id;
  std::optional<Click> click;
};
// Only the latest notification is remembered, so each successful show replaces the session of the
// one before.
std::optional<Shown> shown;

void on_default(std::uint32_t id) {
  std::optional<Click> click;
  // A click on an older id finds no session; the window is still raised, but no click event goes
  // to the page.
  if (shown && shown->id == id) click = shown->click;
  const ClickHandler* handler = CLICK_HANDLER.load();
  if (handler == nullptr) {
    OMBREL_LOG(logging::Level::warn, kTarget, "notification clicked, but no click handler is installed");
    return;
  }
  (*handler)(std::move(click));
}

}  // namespace

bool service_present() { return notify_fdo::service_present(); }

bool show(const App& app, std::string_view title, std::string_view body, const std::optional<Click>& click) {
  const std::string t(title), b(body);
  return on_main<bool>(
      app,
      [app, t, b, click] {
        if (!notify_fdo::service_present()) return false;
        if (CLICK_HANDLER.load() == nullptr)
          OMBREL_LOG(logging::Level::warn, kTarget,
                     "showing a notification before install_click_handler — its click will be lost");
        // With the window in focus nothing is shown, yet the answer is true, so that toast::show
        // does not go on to a plain notification. An unknown focus state counts as not focused.
        if (MainWindow* window = app->main_window(); window != nullptr && window->is_active().value_or(false))
          return true;
        auto id = notify_fdo::show_slot(t, b, on_default);
        if (id) {
          shown = Shown{*id, click};
          return true;
        }
        OMBREL_LOG(logging::Level::info, kTarget, "the notification centre refused it — falling back to a plain notification",
                   {"error", id.error()});
        // The fallback is queued, not run here, and true is returned even if queuing fails; false
        // would make toast::show try a plain notification as well.
        if (!app->run_on_main([app, t, b] { toast::show_plain(app, t, b); })) {
          OMBREL_LOG(logging::Level::debug, kTarget, "no event loop left to show the fallback notification on",
                     {"error", "the main loop has ended"});
        }
        return true;
      },
      false);
}

// Closing the slot happens on the main thread: directly when already there, otherwise posted, in
// which case this returns without waiting for it.
void dismiss() {
  if (ombrel_platform::glib_main::is_main_thread()) {
    notify_fdo::close_slot();
  } else {
    ombrel_platform::glib_main::post([] { notify_fdo::close_slot(); });
  }
}

bool install_click_handler(const App& app) {
  if (!notify_fdo::service_present()) return false;
  if (!app->is_main_thread()) {
    OMBREL_LOG(logging::Level::warn, kTarget,
               "install_click_handler called off the main thread — clicks will not be reported");
    return false;
  }
  auto* handler = new ClickHandler{app};
  ClickHandler* expected = nullptr;
  // The first handler installed stays for good, as clicks read the pointer without a lock. A later
  // call deletes its own unused handler and still returns true.
  if (!CLICK_HANDLER.compare_exchange_strong(expected, handler)) delete handler;
  return true;
}

void route_click(const App& app, const std::optional<Click>& click) {
  if (MainWindow* window = app->main_window()) {
    // The window may be hidden or minimised, so it is made visible and restored before it is
    // brought to the front.
    window->show();
    window->deiconify();
    window->present();
  }
  if (click) {
    app->emit(kClickEvent, toast::click_json(*click));
  } else {
    OMBREL_LOG(logging::Level::debug, kTarget, "notification click without a session");
  }
}

}  // namespace ombrel_client_core::toast_fdo
