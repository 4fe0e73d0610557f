// `Watched` wraps a long-running task so that a task that dies of an
// exception is reported before it ends: an error event "a long-running task
// panicked; what it served has stopped" with the task's name and the
// exception's text. The exception then goes on, so the task still ends as
// failed for the runtime and for whoever awaits it.
//
//   co_spawn(ex, Watched("agent monitor", agent_monitor(state)), detached);
//   std::thread(Watched("picture worker", [] { ... }));
//
// Cancellation (Asio's operation_aborted) is how a task is stopped on
// purpose, not a failure, and is not reported.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ombrel_config_common::logging {

// The text a failure carried: what() of a std::exception, a thrown string,
// else "a panic with no text".
std::string panic_text(const std::exception_ptr& failure);

// Emits the error event for a failed task (nothing for a cancellation).
void report_panic(std::string_view task, const std::exception_ptr& failure) noexcept;

namespace detail {
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class Executor>
struct is_awaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};
}  // namespace detail

// The coroutine form. `name` must be a static text.
template <class T, class Executor>
boost::asio::awaitable<T, Executor> Watched(std::string_view name,
                                            boost::asio::awaitable<T, Executor> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      co_return co_await std::move(task);
    }
  } catch (...) {
    report_panic(name, std::current_exception());
    throw;
  }
}

// The callable form: a callable that runs `fn` with its arguments and
// reports its failure. When `fn` returns an awaitable, the awaitable is the
// one watched.
template <class F>
  requires(!detail::is_awaitable<std::decay_t<F>>::value)
auto Watched(std::string_view name, F&& fn) {
  return [name, fn = std::forward<F>(fn)](auto&&... args) mutable -> decltype(auto) {
    using R = std::invoke_result_t<std::decay_t<F>&, decltype(args)...>;
    if constexpr (detail::is_awaitable<R>::value) {
      return Watched(name, std::invoke(fn, std::forward<decltype(args)>(args)...));
    } else {
      try {
        return std::invoke(fn, std::forward<decltype(args)>(args)...);
      } catch (...) {
        report_panic(name, std::current_exception());
        throw;
      }
    }
  };
}

}  // namespace ombrel_config_common::logging
