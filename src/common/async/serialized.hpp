// Awaiting a group of operations safely on a pool of threads, and strands
// of one's own.
//
// Asio's parallel groups (the awaitable operators `||` and `&&`, and
// `make_parallel_group`) touch the awaiting coroutine's cancellation slot
// after they have started their operations. On an executor that several
// threads run, those operations can finish on another thread in the meantime,
// resume the awaiting coroutine and let it free that slot first: a
// use-after-free that shows under load. Awaited through `serialized`, the
// group runs on a strand, so nothing it started can go on before it has
// finished starting. A coroutine already on a strand awaits the group as it
// is, at no cost.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrel_config_common::async {

// The executor a strand runs its handlers on; none when `ex` is no strand.
inline std::optional<boost::asio::any_io_executor> strand_inner(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return std::nullopt;
}

inline bool is_strand(const boost::asio::any_io_executor& ex) { return strand_inner(ex).has_value(); }

// A new strand on the context that `ex` runs on. When `ex` is itself a
// strand, the new one is made on its inner executor, so that the two never
// wait for each other.
inline boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& ex) {
  return boost::asio::make_strand(strand_inner(ex).value_or(ex));
}

// Awaits `group` (an expression of awaitable operators, or a coroutine that
// awaits a parallel group on its own executor) on a strand.
template <class T>
boost::asio::awaitable<T> serialized(boost::asio::awaitable<T> group) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await std::move(group);
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(group), asio::use_awaitable);
}

}  // namespace ombrel_config_common::async
