// Picture replay: sends a session's kept pictures to a browser view that has
// just attached, as Graphics frames, one replay at a time in the whole
// runner, paced so a burst of pictures does not crowd out terminal output,
// and abandoned as soon as the view goes away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.hpp"
#include "proto/frame.hpp"
#include "runner/graphics/kitty/limits.hpp"
#include "runner/graphics/kitty/memory.hpp"

namespace ombrel_runner::picture_replay {

using kitty::Clock;
using kitty::Instant;
using kitty::SessionId;

// A token bucket: one token per period, at most `capacity` held.
struct Pace {
  Clock::duration period = std::chrono::milliseconds(16);
  std::uint32_t capacity = 64;
  Instant last_refill;
  std::uint32_t tokens = 64;

  explicit Pace(Instant created) : last_refill(created) {}
  // Zero when a token was taken, else how long until the next one.
  Clock::duration take(Instant now);
};

// The right to replay (one permit) and the pace its holder uses.
struct Lane {
  ombrel_config_common::async::Semaphore permit{1};
  std::optional<Pace> pace;
};
Lane& lane();

// The connection's outbound queue, as a replay uses it.
struct Outlet {
  // Queues one ready frame, waiting for room; false once the queue closed.
  std::function<boost::asio::awaitable<bool>(std::string frame)> send;
  // Frames waiting in the queue now.
  std::function<std::size_t()> length;
  // Whether the queue has closed.
  std::function<bool()> closed;
};

// Whether the view the replay serves has gone: its session let go of its
// queue (detached or ended) or the queue closed.
using ViewGone = std::function<bool()>;

inline constexpr std::size_t kFramePayload = ombrel_proto::UPLOAD_CHUNK_MAX;
inline constexpr std::size_t kQueueRoom = 8;
inline constexpr auto kLaneWait = std::chrono::seconds(30);
inline constexpr auto kWatchEvery = std::chrono::milliseconds(16);

// Frames needed for the runs.
std::size_t frames_for(const std::vector<std::string>& runs);
// How long a replay of `frames` frames may take: one pace period per frame
// and ten seconds more.
Clock::duration time_limit(std::size_t frames);

boost::asio::awaitable<void> replay_task(Outlet outlet, ViewGone gone, SessionId session);

// Starts replay_task on the executor and returns at once.
void spawn_replay(boost::asio::any_io_executor executor, Outlet outlet, ViewGone gone, SessionId session);

}  // namespace ombrel_runner::picture_replay
