/*
 * Log entries, early statuses and the list of changed ids all live in the registry passed in, so
 * the functions here hold no state of their own. A send opens with host_sending; a status that
 * arrives before the entry is parked by host_status, and log_host moves it into the entry. Ids
 * noted as changed pile up until take_host_changed turns them into copies of the entries.
 */
#include "runner/bus/model/user_log.hpp"

#include <algorithm>
#include <set>

namespace ombrel_runner::bus::model {

// An id already waiting keeps its parked status, because emplace does not overwrite.
void host_sending(Registry& r, std::string_view msg_id) { r.host_unlogged.emplace(msg_id, std::nullopt); }

void host_sent(Registry& r, std::string_view msg_id) { r.host_unlogged.erase(std::string(msg_id)); }

void log_host(Registry& r, BusMessage message) {
  if (auto early = r.host_unlogged.find(message.msg_id); early != r.host_unlogged.end()) {
    // Empty when no status came early; the message then keeps its own.
    if (early->second) message.status = std::move(*early->second);
    r.host_unlogged.erase(early);
  }
  r.host_changed.push_back(message.msg_id);
  auto it = std::find_if(r.host.begin(), r.host.end(), [&](const BusMessage& m) { return m.msg_id == message.msg_id; });
  if (it != r.host.end()) {
    *it = std::move(message);
  } else {
    r.host.push_back(std::move(message));
  }
  // With 201 entries the oldest one goes. Its id may still be noted as changed, which does no harm
  // because take_host_changed walks the log itself.
  if (r.host.size() > kHostLogMax) r.host.erase(r.host.begin(), r.host.end() - kHostLogMax);
}

bool host_status(Registry& r, std::string_view msg_id, BusMessageStatus status) {
  auto it = std::find_if(r.host.begin(), r.host.end(), [&](const BusMessage& m) { return m.msg_id == msg_id; });
  if (it == r.host.end()) {
    auto early = r.host_unlogged.find(std::string(msg_id));
    if (early == r.host_unlogged.end()) return false;
    early->second = std::move(status);
    return true;
  }
  // An equal status counts as found but is not noted, so nothing is published again for it.
  if (it->status == status) return true;
  it->status = std::move(status);
  r.host_changed.push_back(it->msg_id);
  return true;
}

std::vector<BusMessage> take_host_changed(Registry& r) {
  std::vector<BusMessage> out;
  if (r.host_changed.empty()) return out;
  const std::set<std::string, std::less<>> changed(r.host_changed.begin(), r.host_changed.end());
  r.host_changed.clear();
  for (const auto& m : r.host)
    if (changed.contains(m.msg_id)) out.push_back(m);
  return out;
}

}  // namespace ombrel_runner::bus::model
