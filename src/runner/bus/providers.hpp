// Providers: parties outside the agent sessions, addressed "pv-" and a name.
// A program provider is a program the runner starts for every message; a
// connected provider is an outside process that holds a line connection to
// the runner's local endpoint, introduced by its name and the credential the
// runner issued once (the connected store keeps only its digest).
//
// Here: the definition of a program provider, the handle the bus keeps of a
// connected provider's connection, and the per-minute windows on connects
// and calls. The `Bus` operations are declared in bus.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/bus/connected.hpp"
#include "runner/bus/model/providers.hpp"

namespace ombrel_runner::bus {

inline constexpr std::uint32_t kProgramPerHour = 60;
inline constexpr std::size_t kConnectsPerMinute = 6;
inline constexpr std::size_t kCallsPerMinute = 12;
inline constexpr std::uint64_t kProviderCallLifeMs = 600'000;
inline constexpr std::size_t kProviderCallsKept = 64;

inline constexpr std::string_view kBadProviderName =
    "a provider's name is lowercase letters, digits and -, at most 32, and not bus or host";
inline constexpr std::string_view kNoSuchProvider = "no provider with that name and credential";
inline constexpr std::string_view kConnectedTooOften = "connected too often in the last minute, try again later";

// A program the runner starts for every message to "pv-<name>".
struct ProviderProgram {
  std::string name;
  std::string program;  // a program name looked up on PATH, or a path
  std::vector<std::string> args;
  std::string description;
  std::optional<std::uint32_t> time_limit_s;  // none: 10 s; 0: 1 s
  std::optional<std::uint32_t> max_per_hour;  // none: 60
};

// The bus's handle of a connected provider's current connection, made by
// the endpoint. `write` queues one line (its text and line feed) on the
// connection's writer and never waits; false once the writer is gone.
// `stop` raises the connection's stop signal, so that it closes.
struct ProviderConn {
  std::function<bool(std::string line)> write;
  std::function<void()> stop;
  std::uint64_t number = 0;  // unique per connection
};

// The registry's provider list: the programs first, in their order, then
// the connected providers in the store's order.
std::vector<model::ProviderSpec> provider_entries(const std::vector<ProviderProgram>& programs,
                                                  const std::vector<connected::Def>& defs);

// A minute window of monotonic instants, oldest first.
using Window = std::deque<std::chrono::steady_clock::time_point>;

// Drops instants at least 60 s old; grants (and records now) when fewer than
// `limit` remain, else refuses and records nothing.
bool take_slot(Window& window, std::chrono::steady_clock::time_point now, std::size_t limit);

struct ProviderWindows {
  Window connects;
  Window calls;
};

// Removes every entry whose instants are all at least 60 s old.
void prune_windows(std::map<std::string, ProviderWindows, std::less<>>& table,
                   std::chrono::steady_clock::time_point now);

// The `welcome` line that accepts a provider, and the `end` line.
std::string provider_welcome_line();
std::string provider_end_line(std::string_view reason);

}  // namespace ombrel_runner::bus
