// Bounds on unauthenticated load at the outlet: connections still in their
// HTTP upgrade, first Noise message or (connect) sealed answer hold a slot, at most 64 in all and 8
// per IPv4 address or IPv6 /64. Over a limit the connection is closed
// without an answer, with one warning per 10 s at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ombrel_hub_engine::dial_in {

struct AdmissionLimits {
  std::size_t total = 64;
  std::size_t per_peer = 8;
  // The HTTP upgrade, and the first Noise message of connect and verify
  // with a connect leg's sealed answer that proves the session keys.
  std::chrono::steady_clock::duration upgrade_wait = std::chrono::seconds(15);
  std::chrono::steady_clock::duration warn_every = std::chrono::seconds(10);
};

// The address a peer counts under: an IPv4 address as is, an IPv6 address
// by its /64 ("2001:db8:1:2::/64"); an IPv4-mapped address as its IPv4.
std::string admission_key(std::string_view ip);

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  explicit Admission(AdmissionLimits limits = {}) : limits_(limits) {}

  // Held while a connection is unauthenticated; dropping it frees the slot.
  class Slot {
   public:
    Slot(std::shared_ptr<Admission> owner, std::string key) : owner_(std::move(owner)), key_(std::move(key)) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&&) = default;
    ~Slot() { release(); }
    void release();

   private:
    std::shared_ptr<Admission> owner_;
    std::string key_;
  };

  // A slot for a peer, or none (logged, rate-limited) when over a limit.
  std::optional<Slot> enter(std::string_view ip);
  std::size_t held() const;
  const AdmissionLimits& limits() const { return limits_; }

 private:
  void leave(const std::string& key);

  AdmissionLimits limits_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> per_peer_;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

}  // namespace ombrel_hub_engine::dial_in
