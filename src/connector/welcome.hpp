// The `welcome` record of a plugin link: the runner's answer to an
// introduction, and also the form of every refusal on the local endpoint.
//
// Its line is compact JSON: "v" (the link's version, 4), "op" "welcome",
// "accepted", "reason" (left out when none), "identity" (left out when none),
// "caps" (always, possibly []), "retry" (only when true).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_connector::wire {

// The version of plugin-link lines.
inline constexpr std::uint32_t kLinkVersion = 4;

// How the runner knows a session link's agent.
enum class Identity : std::uint8_t { Claimed, Verified };
inline constexpr std::array<std::string_view, 2> kIdentityNames = {"claimed", "verified"};

struct Welcome {
  bool accepted = false;
  std::optional<std::string> reason;
  std::optional<Identity> identity;
  std::vector<std::string> caps;
  bool retry = false;

  // A refusal: not accepted, the text as the reason, no identity, no caps,
  // not to be retried.
  static Welcome refusal(std::string reason);
};

// The welcome line's JSON text (no line feed).
std::string welcome_line(const Welcome& welcome);

}  // namespace ombrel_connector::wire
