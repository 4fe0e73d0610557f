/*
 * Holds the list of pairing requests and notices, and counts the attempts that decide when pairing
 * is held back. A request enters through add, which hands its caller the receiving end of a
 * one-shot; decide, remove or a newer add then takes the row out, and whichever gets it under the
 * row lock first settles it. Attempts run beside this: begin_nonce records one and returns a
 * token, and nonce_answered uses that token to take it back. The two sides meet in raise, which
 * turns a crossed threshold into a notice row.
 */
#include "hub/pending.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "common/logging.hpp"
#include "common/uuid.hpp"

namespace ombrel_hub_engine::pending {

namespace async = ombrel_config_common::async;
namespace logging = ombrel_config_common::logging;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kTarget = "ombrel_hub_engine::pending";

// A filled responder marks a request and an empty one a notice; add and decide rely on this to
// leave notices alone.
struct Row {
  async::OneshotSender<PendingDecision> responder;  // requests only
  std::optional<HoldScope> scope;                   // notices only
  PendingEntry entry;
  std::string key;  // the peer key of entry.peer
};

struct Attempt {
  std::string id;
  std::string key;
  SteadyTime at;
  std::uint64_t token = 0;
};

// Together with the transparent equal_to, this lets held be searched by string_view without
// building a string for each lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Notice {
  HoldScope scope;
  std::string id;
  std::string peer;
  std::uint32_t attempts = 0;
};

// Member by member: a brace-built Notice with a nested scope trips a false
// "may be used uninitialized" in g++ 12.
Notice make_notice(HoldScope::Kind kind, std::string text, std::string id, std::string peer, std::size_t attempts) {
  Notice n;
  n.scope.kind = kind;
  n.scope.text = std::move(text);
  n.id = std::move(id);
  n.peer = std::move(peer);
  n.attempts = static_cast<std::uint32_t>(attempts);
  return n;
}

// Becomes the middle of a notice's req_id: an id scope "abc" gives "lock-id:abc-" followed by a
// fresh UUID, so a notice raised again after its removal has a new req_id.
std::string subject_of(const HoldScope& scope) {
  switch (scope.kind) {
    case HoldScope::Kind::Id: return "id:" + scope.text;
    case HoldScope::Kind::Peer: return "peer:" + scope.text;
    case HoldScope::Kind::All: break;
  }
  return "all";
}

}  // namespace

std::string peer_key(std::string_view addr) {
  // The parser reads up to a NUL; a text holding one is no address.
  if (addr.find('\0') != std::string_view::npos) return std::string(addr);
  // inet_pton needs NUL-terminated text, which a string_view does not promise.
  const std::string text(addr);
  char out[INET_ADDRSTRLEN];
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
    return ::inet_ntop(AF_INET, v4.data(), out, sizeof out) ? std::string(out) : text;
  }
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return text;
  // Ten zero bytes and then ff ff mark a mapped address. Its last four bytes are the IPv4 address,
  // so a host gets the same key in either form.
  const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      v6[10] == 0xff && v6[11] == 0xff;
  if (mapped) return ::inet_ntop(AF_INET, v6.data() + 12, out, sizeof out) ? std::string(out) : text;
  // Joins two bytes in network order: 0x0d and 0xb8 give 0x0db8, printed as "db8" without the
  // leading zero. Four groups make the 64 bits of the prefix; the rest of the address is ignored.
  auto group = [&](int i) { return static_cast<unsigned>(v6[2 * i] << 8 | v6[2 * i + 1]); };
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(1), group(2), group(3));
}

struct PendingStore::Shared {
  control::ControlBus bus;
  Clock clock;

  mutable std::mutex rows_mutex;
  std::vector<Row> rows;

  // Guards the attempts, the held ids and the token counter.
  std::mutex attempts_mutex;
  std::deque<Attempt> attempts;
  // Neither ageing nor nonce_answered takes an id out, so answering an attempt after the third one
  // does not release its id.
  std::unordered_set<std::string, TextHash, std::equal_to<>> held;  // only grows
  std::uint64_t next_token = 0;

  // Under attempts_mutex: records 900 s old or older go; the rest keep their order.
  void drop_old(SteadyTime now) {
    // Scans the whole deque because callers read the clock before they take the lock, so
    // neighbouring records can be slightly out of time order.
    std::erase_if(attempts, [&](const Attempt& a) { return now - a.at >= kAttemptWindow; });
  }

  // Under attempts_mutex.
  std::size_t count_key(std::string_view key) const {
    return static_cast<std::size_t>(
        std::count_if(attempts.begin(), attempts.end(), [&](const Attempt& a) { return a.key == key; }));
  }

  // One notice row per scope: the first crossing adds it, later ones are dropped.
  void raise(Notice notice) {
    PendingEntry entry;
    {
      // The search and the insertion share one lock, so two threads raising the same scope at once
      // add one row. For All the text is not compared: while the notice from 30 attempts is still
      // listed, the one from 300 adds and logs nothing.
      std::lock_guard lock(rows_mutex);
      const bool exists = std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
        return r.scope && r.scope->kind == notice.scope.kind &&
               (notice.scope.kind == HoldScope::Kind::All || r.scope->text == notice.scope.text);
      });
      if (exists) return;
      entry.req_id = fmt::format("lock-{}-{}", subject_of(notice.scope), ombrel_config_common::Uuid::v4().simple());
      entry.id = notice.id;
      entry.peer = notice.peer;
      entry.kind = PendingKind::Runner;
      entry.locked_after = notice.attempts;
      rows.push_back(Row{{}, notice.scope, entry, {}});
    }
    logging::event(logging::Level::warn, kTarget,
                   "pairing HELD BACK: attempts reached the hub's nonce without the operator deciding - "
                   "possibly someone guessing at the code",
                   {{"id", notice.id}, {"peer", notice.peer}, {"attempts", notice.attempts}});
    bus.send(control::PendingAdded{std::move(entry)});
  }
};

PendingStore PendingStore::with_bus(control::ControlBus bus, Clock clock) {
  auto shared = std::make_shared<Shared>();
  shared->bus = std::move(bus);
  // Calling an empty std::function would throw, so a missing clock is replaced here once and the
  // callers need no check.
  shared->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  return PendingStore(std::move(shared));
}

std::optional<PendingStore::Decision> PendingStore::add(PendingEntry entry) const {
  auto& s = *shared_;
  std::string key = peer_key(entry.peer);
  std::lock_guard lock(s.rows_mutex);

  std::vector<Row> kept;
  kept.reserve(s.rows.size() + 1);
  // Replacing comes before counting, so a repeated request frees its own slot: a peer with 4
  // waiting that sends one of them again is counted at 3 and accepted.
  for (auto& row : s.rows) {
    if (row.responder && row.entry.id == entry.id && row.entry.kind == entry.kind) {
      row.responder.send(PendingDecision::Replaced);
      s.bus.send(control::PendingResolved{row.entry.req_id, control::Outcome::Canceled});
    } else {
      kept.push_back(std::move(row));
    }
  }
  s.rows = std::move(kept);

  std::size_t waiting = 0;
  std::size_t from_peer = 0;
  for (const auto& row : s.rows) {
    if (!row.responder) continue;
    ++waiting;
    if (row.key == key) ++from_peer;
  }
  if (waiting >= kMaxPending || from_peer >= kMaxPendingPerPeer) return std::nullopt;

  auto [tx, rx] = async::make_oneshot<PendingDecision>();
  // Copied before the entry is moved into its row.
  control::PendingAdded announced{entry};
  s.rows.push_back(Row{std::move(tx), std::nullopt, std::move(entry), std::move(key)});
  // Sent with the lock still held, so no decide or remove can find this row and announce it
  // resolved before it is announced as added.
  s.bus.send(std::move(announced));
  return std::move(rx);
}

// Takes notices as well as requests. When decide or a replacing add has already taken the row,
// nothing is found and no second resolution is announced.
void PendingStore::remove(std::string_view req_id) const {
  auto& s = *shared_;
  std::vector<Row> gone;
  {
    std::lock_guard lock(s.rows_mutex);
    for (auto it = s.rows.begin(); it != s.rows.end();) {
      if (it->entry.req_id == req_id) {
        gone.push_back(std::move(*it));
        it = s.rows.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (gone.empty()) return;
  gone.clear();  // the responders drop: their waiters see no decision
  s.bus.send(control::PendingResolved{std::string(req_id), control::Outcome::Canceled});
}

bool PendingStore::decide(std::string_view req_id, PendingDecision decision) const {
  if (decision == PendingDecision::Replaced) return false;
  auto& s = *shared_;
  std::optional<Row> row;
  {
    std::lock_guard lock(s.rows_mutex);
    const auto it = std::find_if(s.rows.begin(), s.rows.end(),
                                 [&](const Row& r) { return r.responder && r.entry.req_id == req_id; });
    if (it == s.rows.end()) return false;
    // The row leaves the list under the lock, so of two answers to one request the second finds
    // nothing and returns false.
    row = std::move(*it);
    s.rows.erase(it);
  }
  row->responder.send(decision);
  s.bus.send(control::PendingResolved{std::string(req_id), decision == PendingDecision::Approve
                                                              ? control::Outcome::Approved
                                                              : control::Outcome::Denied});
  return true;
}

std::vector<PendingEntry> PendingStore::entries() const {
  std::lock_guard lock(shared_->rows_mutex);
  std::vector<PendingEntry> out;
  out.reserve(shared_->rows.size());
  for (const auto& row : shared_->rows) out.push_back(row.entry);
  return out;
}

// Records nothing, and its answer can be out of date by the time the caller acts; begin_nonce
// therefore repeats the tests under its own lock.
bool PendingStore::pairing_locked(std::string_view id, std::string_view peer) const {
  auto& s = *shared_;
  const std::string key = peer_key(peer);
  const auto now = s.clock();
  std::lock_guard lock(s.attempts_mutex);
  s.drop_old(now);
  if (s.held.find(id) != s.held.end()) return true;
  if (s.attempts.size() >= kHoldAll) return true;
  return s.count_key(key) >= kHoldPeer;
}

std::optional<std::uint64_t> PendingStore::begin_nonce(std::string_view id, std::string_view peer) const {
  auto& s = *shared_;
  std::string key = peer_key(peer);
  const auto now = s.clock();

  std::vector<Notice> notices;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(s.attempts_mutex);
    s.drop_old(now);
    // The refusals here and below return before anything is recorded, so a peer that keeps trying
    // while held back does not prolong its hold.
    if (s.held.find(id) != s.held.end() || s.attempts.size() >= kHoldAll) return std::nullopt;
    std::size_t by_id = 0;
    std::size_t by_key = 0;
    for (const auto& a : s.attempts) {
      if (a.id == id) ++by_id;
      if (a.key == key) ++by_key;
    }
    if (by_key >= kHoldPeer) return std::nullopt;

    token = s.next_token++;
    const std::size_t old_count = s.attempts.size();
    s.attempts.push_back(Attempt{std::string(id), key, now, token});
    ++by_id;
    ++by_key;

    // The attempt that crosses a threshold still gets its token. An id's third attempt passes and
    // puts the id in held; the fourth is refused above.
    if (by_id >= kHoldId && s.held.emplace(id).second)
      notices.push_back(make_notice(HoldScope::Kind::Id, std::string(id), std::string(id), key, by_id));
    // Equality marks the crossing, since a count of 10 is refused above and cannot be passed. If
    // records age out and the count climbs back to 10, the notice is raised again.
    if (by_key == kHoldPeer) notices.push_back(make_notice(HoldScope::Kind::Peer, key, {}, key, kHoldPeer));
    if (old_count + 1 == kNoticeAll || old_count + 1 == kHoldAll)
      notices.push_back(make_notice(HoldScope::Kind::All, {}, {}, {}, old_count + 1));
  }
  // Raised after the attempts lock is released, because raise takes the row lock.
  for (auto& notice : notices) s.raise(std::move(notice));
  return token;
}

// A token whose record has aged out matches nothing and changes nothing. Otherwise the peer and
// overall counts fall by one, so a peer held at 10 drops to 9 and may try again.
void PendingStore::nonce_answered(std::uint64_t token) const {
  auto& s = *shared_;
  std::lock_guard lock(s.attempts_mutex);
  std::erase_if(s.attempts, [&](const Attempt& a) { return a.token == token; });
}

}  // namespace ombrel_hub_engine::pending
