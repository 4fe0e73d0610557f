/*
 * Answers a request to open a picture's source file from a detached task, which awaits the reply
 * builder and then queues what it returns.
 */
#include "runner/ws/requests/picture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runner/graphics/picture_source.hpp"
#include "runner/ws/dispatch.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using ombrel_proto::Reply;

asio::awaitable<Reply> open_picture_source_reply(std::uint64_t id, std::string sha256, session::SessionId session_id,
                                                 bool allowed) {
  // Replies built in locals: g++ 12 mishandles a braced temporary in co_return.
  bool opened = false;
  // Without permission the open sequence is not entered at all, and `opened` stays false, which
  // gives the same error as a failed open.
  if (allowed) opened = co_await picture_source::open_picture_source(session_id, std::move(sha256));
  Reply reply = opened ? Reply(Reply::Ok{id}) : Reply(Reply::Error{id, std::string(picture_source::kNotOpened)});
  co_return reply;
}

namespace {

// Takes its values by copy or move, since the task runs on after open_picture_source_task has
// returned.
asio::awaitable<void> answer(OutboundSender out, std::uint64_t id, std::string sha256, session::SessionId session_id,
                             bool allowed) {
  const Reply reply = co_await open_picture_source_reply(id, std::move(sha256), session_id, allowed);
  co_await queue_reply(out, reply);
}

}  // namespace

void open_picture_source_task(asio::any_io_executor executor, OutboundSender out, std::uint64_t id,
                              std::string sha256, session::SessionId session_id, bool allowed) {
  auto task = answer(std::move(out), id, std::move(sha256), session_id, allowed);
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace ombrel_runner::ws::conn
