// LAN advertisement of the hub by multicast DNS with DNS-SD: the service
// "<name>._ombrel._tcp.local." on the host "<host label>.local.", with the
// edge port in its SRV record and the ports again in its TXT record.
//
// Each advertisement runs its own embedded responder (libavahi-core on a
// thread of its own: no daemon, no D-Bus). The responder publishes the
// machine's interface addresses under the host label and follows their
// changes; workstation and HINFO records are off. Dropping the last handle
// withdraws the service (goodbye packets) and stops the responder.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_discovery {

inline constexpr std::string_view kTarget = "ombrel_discovery";
inline constexpr std::string_view kServiceType = "_ombrel._tcp";

// The failure texts of `advertise`, one per step.
inline constexpr std::string_view kStartFailed = "start mDNS daemon";
inline constexpr std::string_view kBuildFailed = "build mDNS service info";
inline constexpr std::string_view kRegisterFailed = "register mDNS service";

// Where the responder runs.
struct AdvertiseOptions {
  // Network interfaces to use; empty: every suitable one.
  std::vector<std::string> interfaces;
};

// A running advertisement; dropping the last handle withdraws it.
class Advertisement {
 public:
  struct Impl;
  explicit Advertisement(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // The host name the responder uses now ("Lab-s-laptop.local"); it differs
  // from the label after a rename on a collision.
  std::string host_name() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The host label of a hub name: every character but an ASCII letter or
// digit becomes one "-" (a multi-byte character counts once), leading and
// trailing "-" are trimmed, and "ombrel-hub" stands in for nothing left.
std::string host_label(std::string_view name);

// The TXT strings in their order: id, edge, v, then enroll and web when given.
std::vector<std::string> txt_properties(std::string_view id, std::uint16_t edge, std::optional<std::uint16_t> enroll,
                                        std::optional<std::uint16_t> web);

// Starts a responder and registers the hub under `id`; fails with one of
// the texts above (and the responder's reason after ": ").
std::expected<Advertisement, std::string> advertise(std::string_view id, std::uint16_t edge,
                                                    std::optional<std::uint16_t> enroll,
                                                    std::optional<std::uint16_t> web,
                                                    const AdvertiseOptions& options = {});

}  // namespace ombrel_discovery
