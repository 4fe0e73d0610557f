#include "runner/state/end_sessions.hpp"

#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/oneshot.hpp"
#include "common/async/serialized.hpp"
#include "runner/log.hpp"
#include "runner/state/shutdown_grace.hpp"
#include "runner/within.hpp"
#include "runner/state/state.hpp"

namespace ombrel_runner::state {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ombrel_runner::state";

asio::awaitable<void> pause(milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The request's answer, or none when it did not finish within the limit.
template <class T>
asio::awaitable<std::optional<T>> within_limit(asio::awaitable<T> request) {
  return within(std::move(request), kSessionRequestLimit);
}

asio::awaitable<bool> stop_within_limit(session::SessionHandle h) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kSessionRequestLimit);
  auto stopping = h.stop();
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto result = co_await ombrel_config_common::async::serialized(std::move(stopping) || std::move(waited));
  co_return result.index() == 0;
}

// Runs one request per session, all at once; gives their answers in order.
// `request` makes the awaitable of one session's request.
template <class Request>
asio::awaitable<std::vector<bool>> all_at_once(std::span<const session::SessionHandle> sessions, Request request) {
  std::vector<bool> answers(sessions.size(), false);
  if (sessions.empty()) co_return answers;
  const auto ex = co_await asio::this_coro::executor;
  // The last request to finish drops the last copy of the sender, which
  // wakes the receiver below.
  auto [tx, rx] = async::make_oneshot<bool>();
  auto done = std::make_shared<async::OneshotSender<bool>>(std::move(tx));
  auto results = std::make_shared<std::vector<char>>(sessions.size(), 0);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto one = [](asio::awaitable<bool> ask, std::shared_ptr<std::vector<char>> out, std::size_t slot,
                  std::shared_ptr<async::OneshotSender<bool>> keep) -> asio::awaitable<void> {
      const bool answer = co_await std::move(ask);
      (*out)[slot] = answer ? 1 : 0;
      (void)keep;
    };
    asio::co_spawn(ex, one(request(sessions[i]), results, i, done), asio::detached);
  }
  done.reset();
  co_await rx.receive();
  for (std::size_t i = 0; i < answers.size(); ++i) answers[i] = (*results)[i] != 0;
  co_return answers;
}

bool running(const session::SessionHandle& h) { return !h.cells->ended.load(std::memory_order_acquire); }

milliseconds since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return std::max(elapsed, milliseconds(0));
}

}  // namespace

asio::awaitable<std::size_t> join_session_commands(std::span<const session::SessionHandle> sessions) {
  // Tell every session, all at once.
  auto tell = [](const session::SessionHandle& h) -> asio::awaitable<bool> {
    return [](session::SessionHandle h) -> asio::awaitable<bool> {
      auto quitting = h.quit();
      co_return (co_await within_limit(std::move(quitting))).value_or(false);
    }(h);
  };
  auto telling = all_at_once(sessions, tell);
  const auto told = co_await std::move(telling);
  // Wait at most 1 s for the told ones.
  const auto start = Clock::now();
  while (since(start) < kSessionRequestLimit) {
    bool any = false;
    for (std::size_t i = 0; i < sessions.size(); ++i) any = any || (told[i] && running(sessions[i]));
    if (!any) break;
    co_await pause(kJoinPoll);
  }
  // Kill the process group of whatever still runs.
  std::size_t selected = 0;
  for (const auto& h : sessions) {
    if (!running(h) || !h.pid) continue;
    ++selected;
    const std::uint32_t group = *h.pid;
    // Group ids below 2 would reach every process or our own group; ids
    // beyond the signed range are not process groups at all.
    if (group >= 2 && group <= static_cast<std::uint32_t>(INT32_MAX)) (void)::kill(-static_cast<pid_t>(group), SIGKILL);
  }
  co_return selected;
}

asio::awaitable<void> RunnerState::end_sessions(std::vector<session::SessionHandle> handles) const {
  if (handles.empty()) co_return;
  // The tiers.
  const std::size_t count = handles.size();
  const auto types = session_types->load();
  std::vector<session::SessionHandle> own, plain;
  for (auto& h : handles) {
    const auto type = std::find_if(types->begin(), types->end(),
                                   [&](const config::SessionTypeDef& t) { return t.id == h.session_type; });
    if (type == types->end() || config::has_own_session_history(*type)) {
      own.push_back(h);
    } else {
      plain.push_back(h);
    }
  }
  // The requests, both tiers at once.
  auto ask_own = all_at_once(own, [](const session::SessionHandle& h) -> asio::awaitable<bool> {
    return [](session::SessionHandle h) -> asio::awaitable<bool> {
      auto ending = h.end_and_wait();
      co_return (co_await within_limit(std::move(ending))).value_or(false);
    }(h);
  });
  auto stop_plain = all_at_once(plain, [](const session::SessionHandle& h) -> asio::awaitable<bool> {
    return stop_within_limit(h);
  });
  auto [answers, stopped] =
      co_await ombrel_config_common::async::serialized(std::move(ask_own) && std::move(stop_plain));
  (void)stopped;
  // The grace, set by the youngest own-history session.
  const bool asked = std::any_of(answers.begin(), answers.end(), [](bool a) { return a; });
  milliseconds grace{0};
  if (asked) {
    const auto now = static_cast<std::int64_t>(session::epoch_ms_now());
    for (const auto& h : own) {
      grace = std::max(grace, shutdown_grace::grace_for(static_cast<std::int64_t>(h.started_at_ms), now));
    }
    grace = std::min(grace, shutdown_grace::kLongest);
  }
  // Sessions without their own history are waited for as long as a request.
  const milliseconds plain_bound = plain.empty() ? milliseconds(0) : kSessionRequestLimit;
  // The exit wait.
  const auto any_running = [](const std::vector<session::SessionHandle>& tier) {
    return std::any_of(tier.begin(), tier.end(), running);
  };
  const auto start = Clock::now();
  milliseconds waited{0};
  while (true) {
    waited = since(start);
    if (waited < grace && any_running(own)) {
      co_await pause(kExitPoll);
    } else if (waited < plain_bound && any_running(plain)) {
      co_await pause(kExitPoll);
    } else {
      break;
    }
  }
  // What still runs.
  std::vector<session::SessionHandle> left;
  for (const auto& h : handles) {
    if (running(h)) left.push_back(h);
  }
  const std::size_t killed = left.size();
  const std::size_t signalled = co_await join_session_commands(left);
  const auto still_there = static_cast<std::size_t>(std::count_if(handles.begin(), handles.end(), running));
  // Every session was asked to stop (a plain one by `stop`, one with its own
  // history by `end_and_wait`); `asked` tells only whether one of the latter
  // agreed to end, which is what gives the grace.
  log::info(kTarget, "reap_sessions: asked every session to stop, then killed what was left",
            {{"count", count},
             {"asked", asked},
             {"grace_ms", static_cast<std::uint64_t>(grace.count())},
             {"waited_ms", static_cast<std::uint64_t>(waited.count())},
             {"killed", killed},
             {"still_there", still_there},
             {"signalled", signalled}});
}

asio::awaitable<void> RunnerState::wait_for_starts() const {
  const auto start = Clock::now();
  while (stop_gate.starting() > 0 && since(start) < kStartsLimit) co_await pause(kStartsPoll);
  if (const std::size_t left = stop_gate.starting(); left > 0) {
    log::warn(kTarget, "reap_sessions: sessions still starting when the wait for them ran out", {{"left", left}});
  }
}

}  // namespace ombrel_runner::state
