/*
 * Marks entries of the shared list as claimed and settles them later by id. The claimed flags are
 * read and changed under the list's lock, while ids_ records which marks a claim still has to
 * clear. Every way of settling takes the id out of ids_, so the end of the claim does not clear a
 * mark that another claim has set since.
 */
#include "runner/launch/restore_claim.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace ombrel_runner::restore {

namespace asio = boost::asio;

namespace {

void unmark(std::vector<PersistedSession>& entries, const std::vector<SessionId>& ids) {
  for (auto& e : entries)
    if (std::find(ids.begin(), ids.end(), e.session_id) != ids.end()) e.claimed = false;
}

asio::awaitable<void> unmark_later(ListRef list, std::vector<SessionId> ids) {
  auto guard = co_await list.mutex->lock();
  unmark(*list.entries, ids);
}

}  // namespace

// What this claim still held is released first; overwriting ids_ without that would leave those
// entries marked for good.
Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    list_ = std::move(other.list_);
    ids_ = std::move(other.ids_);
    copies_ = std::move(other.copies_);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

Claim::~Claim() { release(); }

void Claim::release() {
  // A default-made or moved-from claim has no ids and stops here.
  if (ids_.empty() || !list_.mutex) return;
  auto ids = std::exchange(ids_, {});
  if (auto guard = list_.mutex->try_lock()) {
    unmark(*list_.entries, ids);
    return;
  }
  // The lock is taken, so a coroutine does the clearing. It owns the ids and a copy of the list
  // reference, since the claim may be gone when it runs.
  if (!executor_) return;
  try {
    auto task = unmark_later(list_, std::move(ids));
    asio::co_spawn(*executor_, std::move(task), asio::detached);
  } catch (...) {
    // Nothing runs any more: the marks die with the list.
  }
}

asio::awaitable<void> Claim::release_now() {
  if (ids_.empty() || !list_.mutex) co_return;
  auto ids = std::exchange(ids_, {});
  auto guard = co_await list_.mutex->lock();
  unmark(*list_.entries, ids);
}

void Claim::drop_id(const SessionId& id) { std::erase(ids_, id); }

// The id is a reference used after the wait for the lock, so the caller's object must live until
// this completes.
asio::awaitable<void> Claim::finish(const SessionId& id) {
  {
    auto guard = co_await list_.mutex->lock();
    std::erase_if(*list_.entries, [&](const PersistedSession& e) { return e.session_id == id; });
  }
  drop_id(id);
}

asio::awaitable<void> Claim::put_back(const SessionId& id, std::optional<std::string> refused,
                                      std::optional<std::string> refused_detail, bool resume_anyway) {
  {
    auto guard = co_await list_.mutex->lock();
    for (auto& e : *list_.entries) {
      if (e.session_id != id) continue;
      e.refused = std::move(refused);
      e.refused_detail = std::move(refused_detail);
      e.resume_anyway = resume_anyway;
      e.claimed = false;
      break;
    }
  }
  drop_id(id);
}

asio::awaitable<Claim> claim(ListRef list, std::vector<SessionId> ids) {
  Claim c;
  c.executor_ = co_await asio::this_coro::executor;
  {
    auto guard = co_await list.mutex->lock();
    for (auto& e : *list.entries) {
      if (e.claimed || std::find(ids.begin(), ids.end(), e.session_id) == ids.end()) continue;
      e.claimed = true;
      c.ids_.push_back(e.session_id);
      // Copied after the mark is set, so the copy has claimed true as well.
      c.copies_.push_back(e);
    }
  }
  c.list_ = std::move(list);
  co_return c;
}

asio::awaitable<void> forget_unclaimed(ListRef list) {
  auto guard = co_await list.mutex->lock();
  // Claimed entries stay, because their claim has yet to settle them.
  std::erase_if(*list.entries, [](const PersistedSession& e) { return !e.claimed; });
}

asio::awaitable<bool> listed(ListRef list, SessionId id) {
  auto guard = co_await list.mutex->lock();
  co_return std::any_of(list.entries->begin(), list.entries->end(),
                        [&](const PersistedSession& e) { return e.session_id == id; });
}

}  // namespace ombrel_runner::restore
