// A pool of threads for work that blocks (file-system calls, waiting for
// child processes), kept off the threads that run the coroutines.
//
// run() hands a callable to the pool and lets the calling coroutine await
// its result, or the exception it threw; try_run() gives that exception's
// text as an error value instead, for callers that go on without the
// result. When the wait is cancelled (for
// example by a deadline in `a || timer`), the coroutine goes on at once; the
// job still runs to its end and its result is dropped. Once stopped, the
// pool finishes the jobs it has and refuses new ones.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <expected>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "common/async/oneshot.hpp"
#include "common/error.hpp"

namespace ombrel_config_common::async {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // As stop().
  ~BlockingPool();

  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F job) {
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct Outcome {
      std::optional<Stored> value;
      std::exception_ptr error;
    };
    auto [tx, rx] = make_oneshot<Outcome>();
    post([job = std::move(job), tx = std::move(tx)]() mutable {
      Outcome out;
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          out.value.emplace();
        } else {
          out.value.emplace(job());
        }
      } catch (...) {
        out.error = std::current_exception();
      }
      tx.send(std::move(out));
    });
    auto out = co_await rx.receive();
    // The job was dropped unrun: the pool had stopped.
    if (!out) throw std::runtime_error("the blocking pool is stopped");
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
  }

  // As run(), with a job that threw (or a pool that had stopped) given as an
  // error holding the exception's text.
  template <class F>
  asio::awaitable<std::expected<std::invoke_result_t<F&>, Error>> try_run(F job) {
    return try_run(this, std::move(job));
  }

  // As try_run() on `pool`; with no pool, the job runs on the calling thread.
  template <class F>
  static asio::awaitable<std::expected<std::invoke_result_t<F&>, Error>> try_run(BlockingPool* pool, F job) {
    using R = std::invoke_result_t<F&>;
    std::expected<R, Error> out = std::unexpected(Error{});
    try {
      if constexpr (std::is_void_v<R>) {
        if (pool)
          co_await pool->run(std::move(job));
        else
          job();
        out.emplace();
      } else {
        if (pool)
          out.emplace(co_await pool->run(std::move(job)));
        else
          out.emplace(job());
      }
    } catch (const std::exception& e) {
      out = std::unexpected(Error{e.what(), {}});
    }
    co_return out;
  }

  // Runs a job without waiting for it. Returns false (dropping the job)
  // when the pool is stopped.
  template <class F>
  bool post(F job) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    asio::post(pool_, std::move(job));
    return true;
  }

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Refuses new jobs, then waits until the jobs already given have run.
  void stop();

 private:
  std::mutex mu_;
  bool stopped_ = false;
  asio::thread_pool pool_;
};

}  // namespace ombrel_config_common::async
