// The attention count: the sessions, across every runner, that have something
// unread for the user, learnt from the runners' own `unread` events, and how
// many there are, published in the file `attention` of the state root for
// readers outside the hub. The hub only writes the file.
//
// The file holds the count as decimal digits without a line end ("0", "12").
// It is reset to "0" when the tracker is made, whatever an earlier run left,
// and written again each time the count changes, never for an event that
// leaves it as it was.
//
// Every write replaces the file whole (a private temporary sibling renamed
// over it), so a reader never finds it empty or half-written. The set has
// its own mutex, never held across file work; the writes have a second one,
// and each writes the size of the set at that moment, so that two changes
// finishing together cannot leave the older count in the file.
//
// A pair is (runner id, session id): the same session id under two runners
// counts twice. A runner's pairs go when its current link ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "hub/codec/event.hpp"
#include "proto/frame.hpp"

namespace ombrel_hub_engine::attention {

inline constexpr std::string_view kFileName = "attention";

// Reads the JSON of one Event frame; the hub's event reader unless a test
// puts another in its place.
using EventReader = std::function<codec::Decoded<codec::Event>(std::string_view)>;

class AttentionTracker {
 public:
  // An empty set over the count file at `path`, which now holds "0" (a
  // failed write is ignored: the next change writes again). Copies share
  // the set.
  explicit AttentionTracker(std::filesystem::path path, EventReader reader = {});

  // Looks at one whole frame from a runner (kind byte first). Only Event
  // frames are read, and of the events only `unread`: true adds the pair,
  // false removes it. Anything that does not read is ignored, silently.
  void observe(std::string_view runner_id, ombrel_proto::Bytes frame) const;

  // Removes every pair of this runner.
  void forget_runner(std::string_view runner_id) const;

  // The number of pairs now.
  std::size_t count() const;
  const std::filesystem::path& path() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ombrel_hub_engine::attention
