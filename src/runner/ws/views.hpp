// The session requests the dispatcher handles inline: attaching a view to a
// session and taking it away, the view's small commands, ending a session,
// and its name, compaction threshold, planned restart and mail switch.
// Each handler queues exactly one reply, then the follow-ups its request
// has (a sessions list, a change notice).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/request.hpp"
#include "runner/launch/config.hpp"
#include "runner/ws/dispatch.hpp"

namespace ombrel_runner::ws::conn {

using ombrel_proto::Request;

boost::asio::awaitable<void> attach(Context& cx, Request::Attach req);
boost::asio::awaitable<void> detach(Context& cx, Request::Detach req);
boost::asio::awaitable<void> claim_size(Context& cx, Request::ClaimSize req);
boost::asio::awaitable<void> seen(Context& cx, Request::Seen req);
boost::asio::awaitable<void> redraw(Context& cx, Request::Redraw req);
boost::asio::awaitable<void> mute(Context& cx, Request::Mute req);
boost::asio::awaitable<void> kill(Context& cx, Request::Kill req);
boost::asio::awaitable<void> rename_session(Context& cx, Request::RenameSession req);
boost::asio::awaitable<void> set_compact_at(Context& cx, Request::SetCompactAt req);
boost::asio::awaitable<void> put_off_restart(Context& cx, Request::PutOffRestart req);
boost::asio::awaitable<void> set_session_mail(Context& cx, Request::SetSessionMail req);

// The `attached` reply made to fit one frame. The snapshot is held under
// its own ceiling, which leaves room beside its base64 for the reply's
// other members and a few views; a view list too long to go beside it
// (many views, long labels) is cut to the entries that fit: the new view's
// own first, then the size owner's (the client takes the size when nobody
// owns it), then the others in the list's order, and the entries kept stay
// in that order. A cut list is only a moment's picture: every presence
// event carries the list again, while a screen not sent now is lost to the
// view.
ombrel_proto::Reply::Attached fit_attached(ombrel_proto::Reply::Attached reply);

// Whether the session type `type_id` keeps its own conversation history (a
// type not in the list does not).
bool type_keeps_history(const std::vector<config::SessionTypeDef>& types, std::string_view type_id);

// The first `max` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max);
inline constexpr std::size_t kNameMaxChars = 200;

}  // namespace ombrel_runner::ws::conn
