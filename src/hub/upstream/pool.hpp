// The runner pool: the hub's table of runner links by runner id.
//
// Two kinds of runner meet here. Configured runners are dialled by the hub
// itself, once at start and again whenever a client session asks for one
// whose link is missing or dead; runners whose link reaches the hub from
// outside (dial-in runners, the in-process runner "local") are entered with
// `insert_dial_in_guarded`. Entries are replaced, never removed: a dead link
// stays until a newer one takes its place. There is no timer and no retry
// loop: a configured runner is dialled again only when a client needs it.
//
// Locks: one asynchronous mutex over the live table, held through a re-dial
// (so re-dials are serialised and a request that waited behind one finds
// the fresh link) and through an insert's admission check. The fan-out's
// lock is taken inside it, never the other way round. The configured table
// is fixed at start and read without a lock. Each dial gives up after 10 s,
// which bounds how long a request waits behind it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hub/config.hpp"
#include "hub/fanout.hpp"
#include "hub/upstream/conn.hpp"
#include "hub/upstream/dial.hpp"

namespace ombrel_hub_engine::upstream::pool {

inline constexpr std::string_view kTarget = "ombrel_hub_engine::upstream::pool";

// Where a configured runner is dialled.
struct Configured {
  std::string addr;
  std::string token;
};

// Why an insert was refused; the link comes back to the caller.
struct InsertRefused {
  enum class Reason : std::uint8_t {
    check_failed,  // the admission check said no
    collision,     // a live link of the id belongs to another runner instance
  };
  conn::UpstreamConn conn;
  Reason reason = Reason::check_failed;
};

// One entry of the live table as the runner list sees it.
struct LiveEntry {
  std::string id;
  bool alive = false;
  std::string provider_id;
  std::string version;
};

class RunnerPool {
 public:
  // An empty pool over the fan-out (tests; `from_config` for the hub).
  explicit RunnerPool(fanout::Fanout fanout, dial::DialOptions options = {});

  // Enters the configured runners in order (a later entry of an id wins)
  // and dials each once; a failed dial is logged and left for a client to
  // retry.
  static boost::asio::awaitable<RunnerPool> from_config(std::vector<config::RunnerConfig> runners,
                                                        fanout::Fanout fanout, dial::DialOptions options = {});

  // The live link of the id; else, for a configured id, a fresh dial; else
  // none.
  boost::asio::awaitable<std::optional<conn::UpstreamConn>> get_or_dial(std::string_view runner_id) const;

  // Enters a link that reached the hub from outside, when `check` passes
  // (run under the table's lock) and no live link of the id belongs to
  // another instance; returns the link's generation. A live link it
  // displaces is dropped from the table, not closed.
  boost::asio::awaitable<std::expected<std::uint64_t, InsertRefused>> insert_dial_in_guarded(
      std::string runner_id, conn::UpstreamConn conn, std::function<bool()> check) const;

  // Removes the id's entry under the table's lock and closes its link there,
  // so a connect of the id is either closed here or enters afterwards
  // through its own admission check. True when a live link was closed.
  boost::asio::awaitable<bool> remove_and_close(std::string_view runner_id) const;

  // The configured runners, read without a lock.
  const std::unordered_map<std::string, Configured>& configured() const;
  // The live table now, sorted by id.
  boost::asio::awaitable<std::vector<LiveEntry>> live() const;

  const fanout::Fanout& fanout() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The in-process runner's link: enters it as "local" with no admission
// check, announces it with `runner_added` on the bus and then starts its
// reader. The link is made by the caller with the bus and no idle limit.
// The announcement says "in-process"; runner lists say "dial-in" for it.
// Fails with "in-process runner insert rejected — impossible for a
// singleton link" when the pool refuses it.
boost::asio::awaitable<std::expected<void, std::string>> enter_in_process(const RunnerPool& pool,
                                                                          conn::UpstreamConn conn,
                                                                          conn::DeferredReader reader,
                                                                          control::ControlBus bus);

}  // namespace ombrel_hub_engine::upstream::pool
