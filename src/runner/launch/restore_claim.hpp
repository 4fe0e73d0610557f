// Claims on the restorable list: one restore per entry at a time.
//
// A restore claims the entries it is about to bring back; an entry that is
// claimed already is passed over, so a second restore of the same entry
// holds nothing. The restore then settles each claimed entry: `finish`
// (restored or dismissed: the entry leaves the list) or `put_back` (refused:
// the entry gets the refusal and becomes claimable again). Entries the claim
// still holds when it ends become claimable again too.
//
// The list is behind an asynchronous mutex, which a destructor cannot await:
// the end of a claim takes the lock only when it is free at once, and
// otherwise posts the clearing to the executor the claim was made on. When
// that executor no longer runs (the process is ending), nothing is done.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/mutex.hpp"
#include "runner/launch/persisted.hpp"

namespace ombrel_runner::restore {

// The restorable list as the claims see it: its mutex and its entries,
// each kept alive by the list that holds them.
struct ListRef {
  std::shared_ptr<ombrel_config_common::async::AsyncMutex> mutex;
  std::shared_ptr<std::vector<PersistedSession>> entries;

  // Any list with the members `mutex` and `entries`.
  template <class L>
  static ListRef of(const std::shared_ptr<L>& list) {
    return ListRef{{list, &list->mutex}, {list, &list->entries}};
  }
};

class Claim {
 public:
  Claim() = default;
  Claim(Claim&&) noexcept = default;
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  // The ids claimed and not yet settled, in list order.
  const std::vector<SessionId>& ids() const { return ids_; }
  // Copies of the entries as they were when claimed, in list order.
  const std::vector<PersistedSession>& entries() const { return copies_; }
  bool empty() const { return ids_.empty(); }

  // Every entry with the id leaves the list; the id leaves the claim.
  boost::asio::awaitable<void> finish(const SessionId& id);
  // The first entry with the id gets the refusal and is unclaimed; the id
  // leaves the claim.
  boost::asio::awaitable<void> put_back(const SessionId& id, std::optional<std::string> refused,
                                        std::optional<std::string> refused_detail, bool resume_anyway);
  // Unclaims what the claim still holds, waiting for the list's lock; the
  // claim then holds nothing. The end of a claim does the same without
  // waiting.
  boost::asio::awaitable<void> release_now();

 private:
  friend boost::asio::awaitable<Claim> claim(ListRef list, std::vector<SessionId> ids);
  void release();
  void drop_id(const SessionId& id);

  ListRef list_;
  std::vector<SessionId> ids_;
  std::vector<PersistedSession> copies_;
  std::optional<boost::asio::any_io_executor> executor_;
};

// Claims every unclaimed entry whose id is in `ids`, in list order.
boost::asio::awaitable<Claim> claim(ListRef list, std::vector<SessionId> ids);

// Removes every entry nobody has claimed.
boost::asio::awaitable<void> forget_unclaimed(ListRef list);

// Whether the list holds an entry with the id (claimed or not).
boost::asio::awaitable<bool> listed(ListRef list, SessionId id);

// The texts of a restore_session whose claim holds nothing.
inline constexpr std::string_view kAlreadyRestoring = "that session is already being restored";
inline constexpr std::string_view kNothingToRestore = "nothing to restore for that id";

}  // namespace ombrel_runner::restore
