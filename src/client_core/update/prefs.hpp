// The update preferences (`update.json`) and the record of the last check
// that reached the feed (`update-latest.json`, read by the tray), both in
// the state root as pretty JSON with whole seconds.
//
// `update.json` is replaced through a temporary sibling and a rename, so a
// crash never leaves half a file; both files keep the default file mode.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel_client_core::update {

inline constexpr std::string_view kLogTarget = "ombrel_client_core::update";

enum class Channel { dev, test, beta, prod };

std::string_view channel_name(Channel channel);
// Exact names only: case matters, nothing is trimmed.
std::optional<Channel> channel_from_name(std::string_view name);

struct Prefs {
  Channel channel = Channel::prod;
  std::optional<std::string> declined;
  std::optional<std::uint64_t> age_snoozed_at;

  bool operator==(const Prefs&) const = default;
};

// Reads the text of `update.json`: an object (other keys skipped, a key
// twice refused) or an array of up to three values in field order.
std::expected<Prefs, std::string> parse_prefs(std::string_view text);

// `update.json` of the state root; the defaults when it is missing, not
// UTF-8 or there is no state root (silently), or when it does not read
// (with the warning "update prefs unreadable — using defaults").
Prefs load_prefs();

// The file's bytes: two-space indent, fields in order, no final line end.
std::string prefs_text(const Prefs& prefs);
std::string latest_text(Channel channel, std::string_view latest, std::uint64_t checked_at);

// Failures are logged, never returned.
void write_prefs(const std::filesystem::path& path, const Prefs& prefs);
// `update.json` under the state root; nothing without one.
void save_prefs(const Prefs& prefs);
// `update-latest.json` under the state root, through a temporary name of
// this writer's own.
void write_latest_seen(Channel channel, std::string_view latest, std::uint64_t checked_at);

// Whole seconds of the system clock since the epoch, 0 before it.
std::uint64_t epoch_seconds_now();

}  // namespace ombrel_client_core::update
