/*
 * Keeps the link table's one bus reference and carries a session's compact-at threshold to its
 * plugin. A change runs under the sessions lock from lookup to end. The session takes the value
 * first, an introduced link then gets it as a settings line, and the cleared set finally records
 * whether a threshold is still there.
 */
#include "runner/endpoint/link.hpp"

#include <fmt/format.h>

namespace ombrel_runner::endpoint::link {

std::string settings_line(std::optional<std::uint8_t> percent) {
  if (!percent) return "{\"v\":4,\"op\":\"settings\",\"compactAtPercent\":null}\n";
  return fmt::format("{{\"v\":4,\"op\":\"settings\",\"compactAtPercent\":{}}}\n", *percent);
}

void Links::set_bus_once(std::weak_ptr<bus::Bus> bus) {
  std::lock_guard lock(bus_mutex_);
  if (bus_set_) return;
  bus_ = std::move(bus);
  bus_set_ = true;
}

std::weak_ptr<bus::Bus> Links::bus() const {
  std::lock_guard lock(bus_mutex_);
  return bus_;
}

boost::asio::awaitable<std::expected<void, std::string>> Links::send_compact_at(session::Sessions& sessions,
                                                                                  session::SessionId id,
                                                                                  std::optional<std::uint8_t> percent) {
  auto guard = co_await sessions.mutex.lock();
  auto it = sessions.map.find(id);
  if (it == sessions.map.end()) co_return std::unexpected(std::string("unknown session"));
  it->second.set_compact_at(percent.has_value(), percent.value_or(0));
  // Reading the value back makes the plugin's line and the cleared set follow what the session now
  // holds, not the argument passed in.
  const auto stored = it->second.compact_at();
  {
    std::lock_guard lock(mutex);
    auto link = links.find(id);
    if (link != links.end() && link->second.introduced && link->second.lines)
      link->second.lines.try_send(settings_line(stored));
  }
  {
    std::lock_guard lock(cleared_mutex);
    if (stored)
      cleared.erase(id);
    else
      cleared.insert(id);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace ombrel_runner::endpoint::link
