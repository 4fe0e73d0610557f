// Awaiting an operation with a time limit.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/serialized.hpp"

namespace ombrel_runner {

// The operation's result, or none when it did not finish within `limit`
// (it is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto waited = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto result = co_await ombrel_config_common::async::serialized(std::move(op) || std::move(waited));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

// Whether the operation finished within `limit`.
inline boost::asio::awaitable<bool> within_void(boost::asio::awaitable<void> op,
                                                std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto waited = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto result = co_await ombrel_config_common::async::serialized(std::move(op) || std::move(waited));
  co_return result.index() == 0;
}

}  // namespace ombrel_runner
