// The JSON texts of the events a session sends (tag "ev", the session id
// first). Kept here, small, until the shared event writer of the wire
// package takes them over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/session/types.hpp"

namespace ombrel_runner::session::event_text {

std::string status(const SessionId& id, Activity state, bool starting);
std::string exit(const SessionId& id, std::optional<std::int32_t> code);
std::string title(const SessionId& id, std::string_view title);
std::string presence(const SessionId& id, const std::vector<ViewInfo>& views, Size effective);
std::string resize_applied(const SessionId& id, Size effective);
std::string cursor_visibility(const SessionId& id, bool visible);
std::string mute(const SessionId& id, bool muted);
std::string unread(const SessionId& id, bool unread, std::uint64_t since, std::uint64_t now_ms, bool quiet);
std::string bell(const SessionId& id);
std::string notify(const SessionId& id, std::string_view text);

}  // namespace ombrel_runner::session::event_text

namespace ombrel_runner::session {

// The unread event: unread = since != 0, now = epoch ms, quiet only with an
// alert.
std::string unread_event(const SessionId& id, std::uint64_t since, bool quiet);

}  // namespace ombrel_runner::session
