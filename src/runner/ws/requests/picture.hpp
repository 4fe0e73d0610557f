// The open_picture_source request: the user asks to see, in the desktop's
// picture viewer, the file a session showed a picture from. The request
// names the picture by its digest only; the runner opens it only when the
// connection is local, the session is live, and the file still has that
// digest. Answered by a task of its own with `ok`, or with one error text
// whatever the cause ("picture source not opened"); it logs nothing.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/reply.hpp"
#include "runner/session/handle.hpp"
#include "runner/ws/writer.hpp"

namespace ombrel_runner::ws::conn {

// The reply, after the open sequence when `allowed` (a local connection and
// a live session).
boost::asio::awaitable<ombrel_proto::Reply> open_picture_source_reply(std::uint64_t id, std::string sha256,
                                                                      session::SessionId session_id, bool allowed);

// Starts the task that answers; returns at once.
void open_picture_source_task(boost::asio::any_io_executor executor, OutboundSender out, std::uint64_t id,
                              std::string sha256, session::SessionId session_id, bool allowed);

}  // namespace ombrel_runner::ws::conn
