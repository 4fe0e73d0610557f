/*
 * Tries the notification path that can report clicks, then a plain notification when that path
 * gives false. The plain path does its work through on_main and logs a refusal at debug level.
 * Session notifications must pass two gates before either is tried.
 */
#include "client_core/toast.hpp"

#include <nlohmann/json.hpp>

#include "client_core/toast_fdo.hpp"
#include "common/logging.hpp"
#include "platform/notify_fdo.hpp"

namespace ombrel_client_core::toast {

namespace logging = ombrel_config_common::logging;

std::string click_json(const Click& click) {
  nlohmann::ordered_json j;
  j["rid"] = click.rid;
  j["sid"] = click.sid;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool show(const App& app, std::string_view title, std::string_view body, const std::optional<Click>& click) {
  // True here also covers a notification held back because the window has the focus, and a plain
  // fallback already queued, so neither leads to a second one.
  if (toast_fdo::show(app, title, body, click)) return true;
  return show_plain(app, title, body);
}

bool show_plain(const App& app, std::string_view title, std::string_view body) {
  // Copied so that the closure owns its text instead of pointing into the caller's buffers.
  const std::string t(title), b(body);
  return on_main<bool>(
      app,
      [t, b] {
        if (!ombrel_platform::notify_fdo::service_present()) {
          OMBREL_LOG(logging::Level::debug, kTarget, "plain notification refused (plugin not initialised?)",
                     {"error", "no notification service on the session bus"});
          return false;
        }
        auto shown = ombrel_platform::notify_fdo::show_plain(t, b);
        if (!shown) {
          OMBREL_LOG(logging::Level::debug, kTarget, "plain notification refused (plugin not initialised?)",
                     {"error", shown.error()});
          return false;
        }
        return true;
      },
      false);
}

bool notify_session(const App& app, attention_master::AttentionMaster& master,
                    const attention_style::AttentionStyleStore& store, std::string_view title, std::string_view body,
                    std::string_view rid, std::string_view sid) {
  // Either gate gives false just as a failed show does, so the caller cannot tell a suppressed
  // notification from a failed one.
  if (!store.style().notify) return false;
  if (!master.may_notify()) return false;
  return show(app, title, body, Click{std::string(rid), std::string(sid)});
}

}  // namespace ombrel_client_core::toast
