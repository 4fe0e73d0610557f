// The plugin links of agent sessions, as far as the sessions need them: a
// table from session id to the session's link, and the road of a session's
// compact-at threshold to its plugin.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "common/async/queue.hpp"
#include "runner/session/types.hpp"
#include "runner/session/sessions.hpp"

namespace ombrel_runner::bus {
class Bus;
}

namespace ombrel_runner::endpoint::link {

struct Link {
  // Lines for the plugin, each a JSON text with its line feed.
  ombrel_config_common::async::QueueSender<std::string> lines;
  // The plugin's introduction (hello) was accepted.
  bool introduced = false;
};

// The `settings` line telling a plugin its session's threshold.
std::string settings_line(std::optional<std::uint8_t> percent);

class Links {
 public:
  // The bus the links report to, given once when the endpoint is joined to
  // it; a second call keeps the first bus.
  void set_bus_once(std::weak_ptr<bus::Bus> bus);
  std::weak_ptr<bus::Bus> bus() const;

  std::mutex mutex;
  std::unordered_map<session::SessionId, Link> links;
  // Sessions whose threshold was cleared; the link introduction reads it.
  std::mutex cleared_mutex;
  std::unordered_set<session::SessionId> cleared;

  // Stores the session's threshold and tells its introduced link; "unknown
  // session" when the session is not in the map. Lock order: sessions map,
  // the threshold cell, this table, the cleared set.
  boost::asio::awaitable<std::expected<void, std::string>> send_compact_at(session::Sessions& sessions,
                                                                            session::SessionId id,
                                                                            std::optional<std::uint8_t> percent);

 private:
  mutable std::mutex bus_mutex_;
  std::weak_ptr<bus::Bus> bus_;
  bool bus_set_ = false;
};

}  // namespace ombrel_runner::endpoint::link
