// The fan-out table: the hub's switchboard for frames that come down from
// runners. Each client session the hub carries for a runner subscribes under
// the runner's id and gets a queue of its own; every frame a runner link
// reads goes through `dispatch`, which lets the attention tracker look first
// and then offers each subscriber of that runner a copy. Replies are not
// routed by request id: each client keeps the replies whose ids it issued.
//
// `dispatch` never waits. A queue that holds 256 frames, or whose receiver
// is gone, costs its subscriber the place in the table at once: the queue
// then ends after the frames already in it (it drains before it ends), so a
// client that falls 256 frames behind is cut off instead of holding up the
// runner and every other client of it.
//
// The table also counts the opens of each runner id: a link keeps the count
// `open_runner` gave it as its generation, and only the teardown of the
// newest link of an id may close the id's subscribers (`close_runner`).
//
// Locks: the subscriber table and the open counts have a mutex each, never
// held together; the attention tracker's lock is taken outside the
// subscriber lock. Subscriber ids come from one counter from 0 for all
// runners; generations start at 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/queue.hpp"
#include "hub/attention.hpp"
#include "proto/frame.hpp"

namespace ombrel_hub_engine::fanout {

using ombrel_proto::Bytes;
using ombrel_proto::Frame;

inline constexpr std::size_t kSubscriberSlots = 256;

using FrameReceiver = ombrel_config_common::async::QueueReceiver<Frame>;

struct Subscription {
  std::uint64_t id = 0;
  FrameReceiver frames;
};

class Fanout {
 public:
  // An empty table without an attention tracker. Copies share the table.
  Fanout();
  // An empty table whose frames the tracker sees first.
  explicit Fanout(attention::AttentionTracker tracker);

  // Counts one more open of the id and returns the new count (1 for the
  // first): the link's generation.
  std::uint64_t open_runner(std::string_view runner_id) const;

  // When `generation` is the id's current count: drops the runner's
  // subscribers (their queues end after what they hold), has the tracker
  // forget the runner, and returns true. False, changing nothing, for an id
  // never opened or opened again since.
  bool close_runner(std::string_view runner_id, std::uint64_t generation) const;

  // A new subscriber of the runner, opened or not, with a queue of 256.
  Subscription subscribe(std::string runner_id) const;

  // Removes the runner's subscribers with this id; nothing for an unknown
  // runner or id.
  void unsubscribe(std::string_view runner_id, std::uint64_t subscriber_id) const;

  // Offers a copy of the frame to each subscriber of the runner, in the
  // order they subscribed, never waiting.
  void dispatch(std::string_view runner_id, Bytes frame) const;

  // The runner's subscribers now; 0 once its entry is gone.
  std::size_t subscriber_count(std::string_view runner_id) const;
  const std::optional<attention::AttentionTracker>& attention() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ombrel_hub_engine::fanout
