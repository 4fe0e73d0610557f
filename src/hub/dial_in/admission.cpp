/*
 * Counts connections that have not authenticated yet, in total and per peer key, and grants a slot
 * while both counts are below their limits. enter and leave change the two counts together under
 * one mutex, so the total stays the sum of the per-peer counts. A slot gives its place back
 * through leave, on release or destruction.
 */
#include "hub/dial_in/admission.hpp"

#include <boost/asio/ip/address.hpp>

#include "common/logging.hpp"
#include "hub/dial_in/upgrade.hpp"

namespace ombrel_hub_engine::dial_in {

namespace logging = ombrel_config_common::logging;

std::string admission_key(std::string_view ip) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(ip);
  if (addr.is_v4()) return addr.to_string();
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

void Admission::Slot::release() {
  // Emptying owner_ first makes a second release, or the destructor after an early release, do
  // nothing instead of counting the place down twice.
  if (owner_) std::exchange(owner_, nullptr)->leave(key_);
}

std::optional<Admission::Slot> Admission::enter(std::string_view ip) {
  std::string key = admission_key(ip);
  {
    std::lock_guard lock(mutex_);
    auto& mine = per_peer_[key];
    if (total_ < limits_.total && mine < limits_.per_peer) {
      ++total_;
      ++mine;
      return Slot(shared_from_this(), std::move(key));
    }
    // The lookup above creates an entry for a new key; dropping it at zero keeps refused addresses
    // from piling up in the map.
    if (mine == 0) per_peer_.erase(key);
    const auto now = std::chrono::steady_clock::now();
    if (last_warning_ && now - *last_warning_ < limits_.warn_every) return std::nullopt;
    last_warning_ = now;
  }
  logging::event(logging::Level::warn, kTarget, "dial-in: too many connections waiting to authenticate — closing",
                 {{"peer", ip}});
  return std::nullopt;
}

std::size_t Admission::held() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void Admission::leave(const std::string& key) {
  std::lock_guard lock(mutex_);
  --total_;
  const auto it = per_peer_.find(key);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

}  // namespace ombrel_hub_engine::dial_in
