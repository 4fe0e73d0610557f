// Pairing requests that wait for the operator, and the guard against someone
// guessing the six-digit pairing code.
//
// Requests: the dial-in connection adds a row once the code is known, waits
// on the row's one-shot decision and removes the row when it stops waiting.
// At most 32 requests wait in all and 4 per peer key; a new request of the
// same id and kind replaces the older one (its waiter gets `Replaced`).
//
// Attempts: every handshake that reaches the point where the hub would
// reveal its nonce is a guess at the code and is recorded for 900 s unless
// the operator answers it. Within that window, 3 unanswered attempts hold
// the id back for good, 10 from one peer key hold that peer back and 300 in
// all hold everyone back (the last two lift as records age). Crossing a
// threshold adds a notice row ("lock-…") that control clients see next to
// the requests; 30 attempts in all raise a notice without holding anything.
//
// Peer key: an IPv4 address, or an IPv4-mapped IPv6 address, as dotted
// decimal; another IPv6 address as its /64 prefix "a:b:c:d::/64"; a text
// that is no address as itself.
//
// Every change of the rows is announced on the control bus. The row list and
// the attempt state have a mutex each, never held together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/oneshot.hpp"
#include "hub/control/bus.hpp"
#include "hub/control/protocol.hpp"

namespace ombrel_hub_engine::pending {

using control::PendingEntry;
using control::PendingKind;

enum class PendingDecision : std::uint8_t { Approve, Deny, Replaced };

// The subject of a held-back notice.
struct HoldScope {
  enum class Kind : std::uint8_t { Id, Peer, All };
  Kind kind = Kind::All;
  std::string text;  // the id or the peer key; empty for All
  bool operator==(const HoldScope&) const = default;
};

// The monotonic clock, replaceable so that tests can move time.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kAttemptWindow{900};
inline constexpr std::size_t kHoldId = 3;
inline constexpr std::size_t kHoldPeer = 10;
inline constexpr std::size_t kHoldAll = 300;
inline constexpr std::size_t kNoticeAll = 30;
inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::size_t kMaxPendingPerPeer = 4;

std::string peer_key(std::string_view addr);

class PendingStore {
 public:
  using Decision = ombrel_config_common::async::OneshotReceiver<PendingDecision>;

  // An empty store bound to the bus. Copies share the rows and attempts.
  static PendingStore with_bus(control::ControlBus bus, Clock clock = {});

  // Adds a request; its decision's receiving end, or none when refused (too
  // many waiting in all or from this peer key). Older requests of the same
  // id and kind are replaced first, even when this one is then refused.
  std::optional<Decision> add(PendingEntry entry) const;
  // Removes every row with this req_id; announces "canceled" when one went.
  void remove(std::string_view req_id) const;
  // The operator's answer to a waiting request: delivered to its waiter,
  // the row removed and announced resolved. False when no request of this
  // req_id waits (or the answer is `Replaced`, which only `add` gives).
  bool decide(std::string_view req_id, PendingDecision decision) const;
  // Copies of every row's entry, requests and notices, in the order added.
  std::vector<PendingEntry> entries() const;

  // Whether a pairing attempt of this id from this address is held back.
  bool pairing_locked(std::string_view id, std::string_view peer) const;
  // Records an attempt that reaches the hub's nonce; its token, or none when
  // pairing is held back for this id or address.
  std::optional<std::uint64_t> begin_nonce(std::string_view id, std::string_view peer) const;
  // The operator answered the request behind this token: its attempt no
  // longer counts.
  void nonce_answered(std::uint64_t token) const;

 private:
  struct Shared;
  explicit PendingStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace ombrel_hub_engine::pending
