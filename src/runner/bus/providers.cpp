// Connected providers, the bus side: the user's add, renew and remove, the
// provider's hello and the end of its connection, the minute windows on
// connects and calls, and the provider link's call records.
#include "runner/bus/providers.hpp"

#include <algorithm>

#include "connector/welcome.hpp"
#include "connector/lines.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::bus {

namespace {

using Clock = std::chrono::steady_clock;
// A time exactly 60 seconds old has already left the window.
constexpr auto kMinute = std::chrono::seconds(60);

// Takes the provider's current connection out of the table, if it has one.
std::optional<ProviderConn> take_conn(std::mutex& mutex, std::map<std::string, ProviderConn, std::less<>>& conns,
                                      std::string_view address) {
  // Whoever takes the connection out is the one to end it; lookups by address no longer find it.
  std::lock_guard lock(mutex);
  auto it = conns.find(address);
  if (it == conns.end()) return std::nullopt;
  std::optional<ProviderConn> taken = std::move(it->second);
  conns.erase(it);
  return taken;
}

}  // namespace

// Merges both kinds of provider into one list, programs first. The last field of each entry is
// true for a connected provider, and a program without an hourly limit gets the default.
std::vector<model::ProviderSpec> provider_entries(const std::vector<ProviderProgram>& programs,
                                                  const std::vector<connected::Def>& defs) {
  std::vector<model::ProviderSpec> out;
  out.reserve(programs.size() + defs.size());
  for (const auto& p : programs) out.push_back({p.name, p.description, p.max_per_hour.value_or(kProgramPerHour), false});
  for (const auto& d : defs) out.push_back({d.name, d.description, d.max_per_hour, true});
  return out;
}

// A sliding window over the last minute. With limit 3 and entries at 0, 10 and 20 s, a try at 30 s
// is refused; at 60 s the entry from 0 s is dropped and the try fits. Refused tries are not
// recorded, so they do not lengthen the wait.
bool take_slot(Window& window, Clock::time_point now, std::size_t limit) {
  while (!window.empty() && now - window.front() >= kMinute) window.pop_front();
  if (window.size() >= limit) return false;
  window.push_back(now);
  return true;
}

// Keeps the table from growing with addresses that have gone quiet. An empty window counts as old,
// so a row goes once neither of its windows holds a time from the last minute.
void prune_windows(std::map<std::string, ProviderWindows, std::less<>>& table, Clock::time_point now) {
  auto old = [&](const Window& w) {
    return std::all_of(w.begin(), w.end(), [&](Clock::time_point t) { return now - t >= kMinute; });
  };
  std::erase_if(table, [&](const auto& e) { return old(e.second.connects) && old(e.second.calls); });
}

std::string provider_welcome_line() {
  ombrel_connector::wire::Welcome w;
  w.accepted = true;
  w.identity = ombrel_connector::wire::Identity::Claimed;
  return ombrel_connector::wire::welcome_line(w) + "\n";
}

std::string provider_end_line(std::string_view reason) {
  return ombrel_connector::wire::to_line(ombrel_connector::wire::Line(
      std::in_place_index<ombrel_connector::wire::kEnd>, ombrel_connector::wire::End{std::string(reason)}));
}

std::vector<connected::Def> Bus::connected_providers() {
  std::lock_guard lock(store_mutex_);
  return store_.providers();
}

// Rebuilds the registry's providers from the programs and the store. The store's lock is released
// before the registry is taken. A name that cannot be entered is logged, and the others still go
// in.
void Bus::refresh_providers() {
  std::vector<model::ProviderSpec> specs;
  {
    std::lock_guard lock(store_mutex_);
    specs = provider_entries(provider_programs_, store_.providers());
  }
  std::vector<std::string> left_out;
  {
    auto r = registry();
    left_out = model::set_providers(*r, specs);
  }
  for (const auto& name : left_out) log::warn(kLogTarget, "bus: provider left out — its name is taken", {{"name", name}});
  commit();
}

// Creates a connected provider and returns its credential, or the reason for refusing. The name is
// checked for its form, then against the registry, and only then written to the store; the refresh
// afterwards makes the new provider known to the bus.
std::expected<std::string, std::string> Bus::host_provider_add(const std::string& name,
                                                               const std::string& description,
                                                               std::optional<std::uint32_t> max_per_hour) {
  if (!model::provider_name_ok(name)) return std::unexpected(std::string(kBadProviderName));
  {
    auto r = registry();
    if (auto taken = model::provider_name_taken(*r, name)) return std::unexpected(std::move(*taken));
  }
  std::expected<std::string, std::string> credential;
  {
    std::lock_guard lock(store_mutex_);
    credential = store_.add(name, description, max_per_hour.value_or(connected::kDefaultPerHour));
  }
  if (!credential) return credential;
  refresh_providers();
  log::info(kLogTarget, "bus: connected provider created", {{"provider", name}});
  return credential;
}

// Clears up after a credential has been replaced or removed. The caller has already changed the
// store and taken the connection out of the table. It ends that connection, then forgets the
// provider's messages and its call records. It does not commit; both callers do so afterwards.
void Bus::revoke_provider(const std::string& address, std::optional<ProviderConn> current) {
  if (current) {
    drop_provider_conn(address, *current, "revoked");
    auto r = registry();
    if (auto* p = model::provider_by_id(*r, address)) p->link = model::Provider::Down;
  }
  std::size_t forgotten = 0;
  {
    auto r = registry();
    forgotten = model::forget_provider(*r, address, now());
  }
  {
    std::lock_guard calls(provider_calls_mutex_);
    provider_calls_.erase(address);
  }
  if (forgotten > 0)
    log::info(kLogTarget, "bus: a revoked provider's messages dropped", {{"provider", address}, {"forgotten", forgotten}});
}

std::expected<std::string, std::string> Bus::host_provider_renew(const std::string& name) {
  const std::string address = model::provider_address(name);
  std::optional<ProviderConn> current;
  std::expected<std::string, std::string> credential;
  {
    std::lock_guard lock(store_mutex_);
    credential = store_.renew(name);
    if (!credential) return credential;
    // Taken under the same lock as the renewal. A hello with the old credential has either entered
    // its connection already, and is caught here, or is checked later and fails.
    current = take_conn(provider_conns_mutex_, provider_conns_, address);
  }
  revoke_provider(address, std::move(current));
  commit();
  log::info(kLogTarget, "bus: connected provider given a new credential", {{"provider", name}});
  return credential;
}

std::expected<void, std::string> Bus::host_provider_remove(const std::string& name) {
  const std::string address = model::provider_address(name);
  std::optional<ProviderConn> current;
  {
    std::lock_guard lock(store_mutex_);
    auto removed = store_.remove(name);
    // Nothing has been changed for an unknown name, so its connection stays as it is.
    if (!removed) return removed;
    current = take_conn(provider_conns_mutex_, provider_conns_, address);
  }
  revoke_provider(address, std::move(current));
  commit();
  // Comes after the revoking, which still looks the provider up in the registry by its address.
  refresh_providers();
  log::info(kLogTarget, "bus: connected provider removed", {{"provider", name}});
  return {};
}

// Admits a provider's connection and returns its address. In order, it checks that the name is a
// connected provider, checks the credential, counts the connect, sends the welcome and enters the
// connection. A connection already there is replaced, and told so after the locks are released.
std::expected<std::string, std::string> Bus::provider_take(std::string_view name, std::string_view credential,
                                                           ProviderConn conn) {
  const std::string address = model::provider_address(name);
  {
    auto r = registry();
    const auto* p = model::provider_by_id(*r, address);
    if (p == nullptr || p->link == model::Provider::Program) return std::unexpected(std::string(kNoSuchProvider));
  }
  std::optional<ProviderConn> replaced;
  // Read now, because `conn` is moved into the table before the log line needs it.
  const std::uint64_t number = conn.number;
  {
    // Held across the check, the window, the welcome and the swap, so that
    // two hellos, or a hello and a renew, take their turns.
    std::lock_guard lock(store_mutex_);
    if (!store_.opens(name, credential)) return std::unexpected(std::string(kNoSuchProvider));
    {
      // Counted only after the credential has passed, so tries with a wrong one use up no slot.
      std::lock_guard windows(windows_mutex_);
      const auto now = Clock::now();
      prune_windows(windows_, now);
      // Fetched after the pruning, which could otherwise erase the row this refers to.
      auto& w = windows_[address];
      if (!take_slot(w.connects, now, kConnectsPerMinute)) return std::unexpected(std::string(kConnectedTooOften));
    }
    // Written before the connection is in the table, where to_connected looks it up, so no mail
    // line can come ahead of the welcome.
    if (conn.write) conn.write(provider_welcome_line());
    std::lock_guard conns(provider_conns_mutex_);
    if (auto it = provider_conns_.find(address); it != provider_conns_.end()) replaced = std::move(it->second);
    provider_conns_[address] = std::move(conn);
  }
  if (replaced) {
    // The table already holds the new connection, so when the old one later reports its end,
    // provider_down sees a different number and leaves the link up.
    drop_provider_conn(address, *replaced, "replaced");
    auto r = registry();
    if (auto* p = model::provider_by_id(*r, address)) p->replaced_at_ms = now();
  }
  {
    auto r = registry();
    if (auto* p = model::provider_by_id(*r, address)) p->link = model::Provider::Up;
  }
  commit();
  log::info(kLogTarget, "bus: provider connected",
            {{"provider", std::string(name)}, {"conn", number}, {"replaced", replaced.has_value()}});
  return address;
}

// The end line is written before the stop, so that the provider can learn the reason.
void Bus::drop_provider_conn(std::string_view address, const ProviderConn& conn, std::string_view reason) {
  if (conn.write) conn.write(provider_end_line(reason));
  if (conn.stop) conn.stop();
  // Dropping a waiter's reply ends its hand-off as "not connected" at once.
  std::lock_guard lock(provider_waiters_mutex_);
  // Matches the connection's number too, which spares messages waiting on a newer connection of
  // the same provider.
  std::erase_if(provider_waiters_,
                [&](const auto& e) { return e.second.address == address && e.second.conn == conn.number; });
}

bool Bus::provider_current(std::string_view address, std::uint64_t conn) {
  std::lock_guard conns(provider_conns_mutex_);
  auto it = provider_conns_.find(address);
  return it != provider_conns_.end() && it->second.number == conn;
}

// Handles the end of a connection by itself. One that was replaced or revoked before is no longer
// the current one, and then nothing happens: no change of the link, no commit and no log line.
void Bus::provider_down(std::string_view address, std::uint64_t conn) {
  {
    std::lock_guard conns(provider_conns_mutex_);
    auto it = provider_conns_.find(address);
    if (it == provider_conns_.end() || it->second.number != conn) return;
    provider_conns_.erase(it);
  }
  {
    std::lock_guard lock(provider_waiters_mutex_);
    // Ends the hand-offs waiting on this connection at once, instead of leaving them to their
    // timers.
    std::erase_if(provider_waiters_,
                  [&](const auto& e) { return e.second.address == address && e.second.conn == conn; });
  }
  {
    auto r = registry();
    if (auto* p = model::provider_by_id(*r, address)) p->link = model::Provider::Down;
  }
  commit();
  log::info(kLogTarget, "bus: provider disconnected", {{"provider", std::string(address)}, {"conn", conn}});
}

// Counts one call against the provider's minute; false means the limit is reached and the call was
// not counted.
bool Bus::provider_call_counted(std::string_view address) {
  std::lock_guard lock(windows_mutex_);
  const auto now = Clock::now();
  prune_windows(windows_, now);
  auto it = windows_.find(address);
  // The lookup works on the view, so a string is built only for a new row.
  if (it == windows_.end()) it = windows_.emplace(std::string(address), ProviderWindows{}).first;
  return take_slot(it->second.calls, now, kCallsPerMinute);
}

// Returns a cell for the call's answer, shared with the record. Expired records and then surplus
// ones are dropped from the front before the new one is added, so the list does not exceed its
// limit.
std::shared_ptr<CallAnswer> Bus::record_provider_call(std::string_view address, std::string ref) {
  auto cell = std::make_shared<CallAnswer>();
  const auto now = Clock::now();
  std::lock_guard lock(provider_calls_mutex_);
  auto it = provider_calls_.find(address);
  if (it == provider_calls_.end()) it = provider_calls_.emplace(std::string(address), std::deque<ProviderCall>{}).first;
  auto& list = it->second;
  while (!list.empty() && now - list.front().at >= std::chrono::milliseconds(kProviderCallLifeMs)) list.pop_front();
  while (list.size() >= kProviderCallsKept) list.pop_front();
  list.push_back(ProviderCall{std::move(ref), now, cell});
  return cell;
}

// Finds the cell recorded for a reference, or null if there is none.
std::shared_ptr<CallAnswer> Bus::provider_call(std::string_view address, std::string_view ref) {
  const auto now = Clock::now();
  std::lock_guard lock(provider_calls_mutex_);
  auto it = provider_calls_.find(address);
  if (it == provider_calls_.end()) return nullptr;
  // Newest first, so a reference used twice leads to its latest call. Age is checked here as well,
  // since old records are cleared only when another call is recorded.
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
    if (c->ref == ref && now - c->at < std::chrono::milliseconds(kProviderCallLifeMs)) return c->answer;
  }
  return nullptr;
}

}  // namespace ombrel_runner::bus
