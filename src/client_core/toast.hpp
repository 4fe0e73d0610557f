// One session's desktop notification: the entry `show` (the notification
// server first, a plain notification when the server refuses), and
// `notify_session`, which gates it behind the notify switch and the
// attention-master lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client_core/app_handle.hpp"
#include "client_core/attention_master.hpp"
#include "client_core/attention_style.hpp"

namespace ombrel_client_core::toast {

inline constexpr std::string_view kTarget = "ombrel_client_core::toast";

// The session a notification is about, as the page names it.
struct Click {
  std::string rid;
  std::string sid;
  bool operator==(const Click&) const = default;
};

// {"rid":"…","sid":"…"}: compact, escaped as JSON (bytes that are not UTF-8
// become U+FFFD).
std::string click_json(const Click& click);

// True when a notification was handed over (to the server or as a plain one).
bool show(const App& app, std::string_view title, std::string_view body, const std::optional<Click>& click);

// A plain notification with this title and body, no action and no session.
bool show_plain(const App& app, std::string_view title, std::string_view body);

// The switch, then the lock (only when the switch is on), then `show`.
bool notify_session(const App& app, attention_master::AttentionMaster& master,
                    const attention_style::AttentionStyleStore& store, std::string_view title, std::string_view body,
                    std::string_view rid, std::string_view sid);

}  // namespace ombrel_client_core::toast
