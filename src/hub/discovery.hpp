// LAN advertisement of the hub (mDNS service "_ombrel._tcp.local.").
//
// Stand-in: this build has no mDNS responder yet, so `advertise` always
// fails with "mDNS is not available in this build" and the hub runs without
// LAN discovery. The interface is the one the responder will have: the
// returned advertisement withdraws the service when it is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel_discovery {

inline constexpr std::string_view kNotAvailable = "mDNS is not available in this build";

// A running advertisement; dropping the last handle withdraws it.
class Advertisement {
 public:
  struct Impl;
  explicit Advertisement(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Registers the hub under `id` with the TXT keys edge, v "1" and, when given,
// enroll and web.
std::expected<Advertisement, std::string> advertise(std::string_view id, std::uint16_t edge,
                                                    std::optional<std::uint16_t> enroll,
                                                    std::optional<std::uint16_t> web);

}  // namespace ombrel_discovery
