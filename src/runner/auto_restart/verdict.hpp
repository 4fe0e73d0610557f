// Whether an idle Claude Code session may be restarted by itself now, so
// that it loads newer copies of its plugins: the ladder `decide` over the
// facts of one session (the first rung that holds gives the Hold; none is
// go), the gathering that reads the two outside files only for a session
// that passed every cheap rung, and `Seen`, the auto-restart task's memory,
// with the two questions the ladder and the task ask of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/blocking_pool.hpp"
#include "runner/auto_restart/hold.hpp"
#include "runner/auto_restart/facts.hpp"
#include "runner/auto_restart/note.hpp"
#include "runner/session/handle.hpp"
#include "runner/state/stop_gate.hpp"

namespace ombrel_runner::plugins {
class Plugins;
}

namespace ombrel_runner::auto_restart {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// The clocks the automatic restart reads; tests put their own in.
struct Clocks {
  std::function<MonoTime()> mono = [] { return MonoClock::now(); };
  std::function<WallTime()> wall = [] { return WallClock::now(); };
};

// The least time waiting and without input; the oldest note that counts.
inline constexpr std::chrono::seconds kLeastQuiet{300};
inline constexpr std::chrono::seconds kOldestWord{150};

// What the auto-restart task hands over for one session, and what it gives
// the restart routine so that it can ask once more just before the stop.
struct WatchedSession {
  // The counter of the first good note the task read for the session.
  std::optional<std::uint64_t> first_word_n;
  std::shared_ptr<plugins::Plugins> plugins;
  std::filesystem::path claude_home;
  state::StopGate stop_gate;
  // Seen::tried for the session's conversation and the plugins on now.
  bool tried = false;
  // Where the two files are read.
  std::shared_ptr<ombrel_config_common::async::BlockingPool> pool;
  Clocks clocks;

  // True when the runner has begun to stop.
  bool runner_stops() const { return stop_gate.stopping(); }
  Watched memory() const { return Watched{first_word_n, tried}; }
};

// The ladder. Never gives Stopping.
std::optional<Hold> decide(const RestartFacts& facts);
// Rungs 1 to 10: those that need no file.
bool passes_cheap(const RestartFacts& facts);

// The facts of one session now; the two files are read (on the pool) only
// when the cheap rungs pass.
boost::asio::awaitable<RestartFacts> facts_of(const WatchedSession& watched, const session::SessionHandle& handle);
// Stopping when the runner stops (no file read), else `decide(facts_of)`.
boost::asio::awaitable<std::optional<Hold>> verdict_of(const WatchedSession& watched,
                                                       const session::SessionHandle& handle);

// The auto-restart task's memory, kept for the task's life.
struct Seen {
  std::chrono::nanoseconds announce_in = std::chrono::seconds(60);
  std::chrono::nanoseconds away_limit = std::chrono::seconds(5);
  // When the due restart was announced, or last looked at.
  std::optional<std::pair<MonoTime, WallTime>> announced;
  std::unordered_map<session::SessionId, std::uint64_t> first_words;
  std::unordered_set<std::string> failed;
  std::unordered_map<std::string, std::vector<std::string>> restarted;
  std::unordered_map<session::SessionId, Hold> holds;
  std::optional<session::SessionId> pending;

  // The conversation's restart by itself failed before, or it was
  // restarted by itself with exactly these plugins on.
  bool tried(const std::optional<std::string>& conversation, const std::vector<std::string>& on) const;
  // Whether this hold should be told: only holds past the cheap rungs, once
  // per change. A session held by a cheap rung is forgotten.
  bool held_anew(const session::SessionId& id, const RestartFacts& facts, const Hold& hold);
};

}  // namespace ombrel_runner::auto_restart
