// The hub's configuration record, its Noise static key file and the path of
// the dial-in registry.
//
// The key file `hub-noise.key` in the state root is the hub's identity: one
// line, without a line end, of the public key as 64 lower-case hex digits, a
// colon, and the private key as 64 lower-case hex digits, mode 0600. It is
// made on the first run that finds no file and never again: a file that
// exists but cannot be read, or does not hold a key pair, is an error left
// for a person to fix, because a new key would silently break the trust of
// every runner and client that pinned the old one.
//
// Reading is lenient about white space around the text (Unicode white space)
// and upper-case digits, and strict about everything else. Beyond the format,
// the public half must be the X25519 public key of the private half; a file
// whose halves do not belong together is malformed.
#pragma once

#include <array>
#include <cstdint>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "transport/noise/keypair.hpp"

namespace ombrel_hub_engine::config {

using Error = ombrel_config_common::Error;
using StaticKeypair = ombrel_transport::noise::StaticKeypair;

inline constexpr std::string_view kKeyFileName = "hub-noise.key";
inline constexpr std::string_view kRegistryFileName = "hub-registry.toml";

// A runner the hub dials itself.
struct RunnerConfig {
  std::string id;
  std::string addr;   // host and port joined by a colon
  std::string token;  // bearer token; empty for none
  std::string label;  // empty for none
};

// What the desktop shell's start hands the hub. Every member may be absent
// or empty.
struct HubConfig {
  std::vector<RunnerConfig> runners;
  // The hub id advertised on the LAN (an empty one included).
  std::optional<std::string> name;
  // The address whose port is advertised as "edge".
  boost::asio::ip::tcp::endpoint edge_addr{boost::asio::ip::address_v4::loopback(), 0};
  // The hub outlet's address; no outlet when none.
  std::optional<boost::asio::ip::tcp::endpoint> outlet_addr;
  bool advertise = false;
  // The network interfaces the mDNS responder may use; empty: every one.
  std::vector<std::string> mdns_interfaces;
  std::optional<std::string> enroll_key;
  // The outlet's pairing limits: each wait of the pairing exchange, and the
  // wait for the operator's decision on one request. Changed only by tests.
  std::chrono::milliseconds pairing_limit{15'000};
  std::chrono::milliseconds approval_wait{900'000};
  // The wait for an outlet peer's HTTP upgrade and for the first Noise
  // message of its connect or verify leg. Changed only by tests.
  std::chrono::milliseconds upgrade_wait{15'000};
  // Set: the hub runs without a Noise static key at all.
  bool no_key = false;
  // The dial-in registry file; `hub-registry.toml` in the state root when none.
  std::optional<std::filesystem::path> registry_path;

  // The hub's key pair from the key file, or, only when the file does not
  // exist, a new pair written there (logged once with its path). One call at
  // a time in the process.
  std::expected<StaticKeypair, Error> noise_static_keypair() const;

  // The configured registry path, else `hub-registry.toml` in the state
  // root, else that bare name (relative to the working folder).
  std::filesystem::path registry_path_resolved() const;
};

// Lower-case hex, two digits per byte; no bytes give the empty text.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// The bytes of a hex text (either case): "odd hex length" for an odd number
// of characters, "invalid hex character at {i}" for anything that is not
// a hex digit. Nothing is trimmed.
std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);

// The key file's text for a pair: public hex, ":", private hex.
std::string key_text(const StaticKeypair& pair);

// The pair a key file's text holds, or none when the text is malformed
// (after trimming white space: no colon, a half that is not hex of exactly
// 32 bytes, or a public half that is not the private half's public key).
std::optional<StaticKeypair> parse_key_text(std::string_view text);

}  // namespace ombrel_hub_engine::config
