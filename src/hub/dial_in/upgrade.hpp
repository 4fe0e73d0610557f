// The outlet's front half: the checks a WebSocket upgrade request passes
// before a connection becomes a runner leg, and the cleaning of the texts a
// peer sends about itself.
//
// `check_upgrade` is pure over the parsed request and an `UpgradeContext`:
// it reads the registry and the pending store through the context and gives
// back one verdict (the refusal, or the accepted outcome with the chosen
// subprotocol and the leg's secret) instead of writing shared cells.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel_hub_engine::registry {
class Registry;
}
namespace ombrel_hub_engine::pending {
class PendingStore;
}

namespace ombrel_hub_engine::dial_in {

inline constexpr std::string_view kTarget = "ombrel_hub_engine::dial_in";
inline constexpr std::string_view kNoiseSubprotocol = "ombrel.v1.noise";
inline constexpr std::string_view kPlainSubprotocol = "ombrel.v1";

enum class DialInMode : std::uint8_t { enroll = 0, request = 1, connect = 2, verify = 3 };

// What the upgrade hands to the connection task.
struct UpgradeOutcome {
  std::string id;
  std::string inst;         // connect only
  std::string provider_id;  // connect only, cleaned
  std::string ver;          // connect only, cleaned
  DialInMode mode = DialInMode::connect;
};

// The parts of the HTTP upgrade request the checks read.
struct UpgradeRequest {
  std::string_view target;  // the request target, "/path?query"
  bool has_origin = false;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> protocols;  // Sec-WebSocket-Protocol
};

struct UpgradeContext {
  std::string peer_ip;
  bool peer_is_loopback = false;
  // Whether an id is one of the runners the hub dials itself.
  std::function<bool(std::string_view)> is_configured;
  const registry::Registry* registry = nullptr;
  const pending::PendingStore* pending = nullptr;
  const std::optional<std::string>* local_secret = nullptr;
  bool hub_has_key = false;
  bool key_enrolment_enabled = false;
};

struct Refusal {
  unsigned status = 400;
  std::string_view text;
  bool operator==(const Refusal&) const = default;
};

struct Accepted {
  UpgradeOutcome outcome;
  // connect and verify: the stored secret on a Noise leg, the checked bearer
  // secret on a plain one; empty for the pairing modes.
  std::string leg_secret;
};

struct UpgradeVerdict {
  // Decided in step 7 and kept even when a later step refuses.
  bool noise_chosen = false;
  std::variant<Refusal, Accepted> result;
};

UpgradeVerdict check_upgrade(const UpgradeRequest& request, const UpgradeContext& context);

// The secret of a plain leg: the registry's for the id, or for "local" from a
// loopback peer the local shared secret; compared in constant time.
bool verify_leg_secret(const UpgradeContext& context, std::string_view id, std::string_view presented);

// ASCII letters, digits, "." and "-", at most 32 kept.
std::string clean_version(std::string_view text);
// ASCII letters, digits, "_" and "-", at most 64 kept.
std::string clean_provider_id(std::string_view text);
// The text without control characters (U+0000-U+001F, U+007F-U+009F), cut
// after `max` kept characters. Invalid UTF-8 bytes count as one character each.
std::string clean_meta(std::string_view text, std::size_t max);

// Loopback: 127.0.0.0/8, ::1, ::ffff:127.x.y.z.
bool is_loopback_ip(std::string_view ip);

}  // namespace ombrel_hub_engine::dial_in
