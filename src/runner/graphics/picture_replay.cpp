/*
 * Sends a session's stored pictures as Graphics frames through an outlet. spawn_replay detaches
 * replay_task, which races a poll for the view's departure against the work itself, and the side
 * that finishes first cancels the other. The work waits for the one lane permit, reads the runs
 * from kitty memory, then sends them in a second race against a time limit. All replays share the
 * lane and its token bucket, so the pace carries over from one to the next.
 */
#include "runner/graphics/picture_replay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/serialized.hpp"
#include "proto/frame.hpp"

namespace ombrel_runner::picture_replay {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Instant when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ends once the view has gone.
asio::awaitable<void> watch(ViewGone gone) {
  while (!gone()) co_await sleep_for(kWatchEvery);
}

asio::awaitable<void> send_runs(Outlet& outlet, const SessionId& session, const std::vector<std::string>& runs,
                                Pace& pace) {
  for (const auto& run : runs) {
    for (std::size_t pos = 0; pos < run.size(); pos += kFramePayload) {
      const auto n = std::min(kFramePayload, run.size() - pos);
      const auto piece = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(run.data()) + pos, n);
      const auto frame = ombrel_proto::build_stream(ombrel_proto::FrameKind::Graphics, session, 0, piece);
      // A non-zero result has taken no token, so take() must be asked again after each sleep; only
      // a zero lets the frame go.
      for (auto wait = pace.take(Clock::now()); wait > Clock::duration::zero(); wait = pace.take(Clock::now()))
        co_await sleep_for(wait);
      while (!outlet.closed() && outlet.length() >= kQueueRoom) co_await sleep_for(std::chrono::milliseconds(2));
      if (!co_await outlet.send(std::string(frame.begin(), frame.end()))) co_return;
    }
  }
}

asio::awaitable<void> work(Outlet outlet, SessionId session) {
  // Held until this coroutine ends or is cancelled, which keeps the shared pace below to one user
  // at a time.
  auto permit = co_await lane().permit.acquire_for(kLaneWait);
  if (!permit) co_return;
  const auto runs = kitty::memory().replay(session);
  auto& lane_state = lane();
  if (!lane_state.pace) lane_state.pace.emplace(Clock::now());
  const auto frames = frames_for(runs);
  if (frames == 0) co_return;
  // The limit starts once the permit is held, so time spent waiting for the lane does not shorten
  // the sending.
  const Instant limit = Clock::now() + time_limit(frames);
  co_await ombrel_config_common::async::serialized(send_runs(outlet, session, runs, *lane_state.pace) ||
                                                   sleep_until(limit));
}

}  // namespace

// Adds the periods elapsed since last_refill, then tries to take one token. With no tokens, a 16
// ms period and 40 ms elapsed, two are added and one is taken; last_refill moves by 32 ms, so the
// odd 8 ms still count next time.
Clock::duration Pace::take(Instant now) {
  const auto elapsed = kitty::since(last_refill, now);
  // Capped before the narrowing cast, so a long idle time cannot wrap the count.
  const auto whole = std::min<std::int64_t>(elapsed / period, capacity);
  const auto n = static_cast<std::uint32_t>(whole);
  if (tokens + n < capacity) {
    tokens += n;
    last_refill += n * period;
  } else {
    tokens = capacity;
    last_refill = now;
  }
  if (tokens > 0) {
    --tokens;
    return Clock::duration::zero();
  }
  // Only reached when no whole period had passed, so the wait is above zero.
  return period - kitty::since(last_refill, now);
}

Lane& lane() {
  static auto* instance = new Lane;
  return *instance;
}

// Rounds up for each run separately, because send_runs never joins two runs in one frame; an empty
// run adds none.
std::size_t frames_for(const std::vector<std::string>& runs) {
  std::size_t n = 0;
  for (const auto& r : runs) n += (r.size() + kFramePayload - 1) / kFramePayload;
  return n;
}

Clock::duration time_limit(std::size_t frames) {
  return Pace(Instant{}).period * static_cast<std::int64_t>(frames) + std::chrono::seconds(10);
}

asio::awaitable<void> replay_task(Outlet outlet, ViewGone gone, SessionId session) {
  co_await ombrel_config_common::async::serialized(watch(std::move(gone)) || work(std::move(outlet), session));
}

void spawn_replay(asio::any_io_executor executor, Outlet outlet, ViewGone gone, SessionId session) {
  asio::co_spawn(executor, replay_task(std::move(outlet), std::move(gone), session), asio::detached);
}

}  // namespace ombrel_runner::picture_replay
