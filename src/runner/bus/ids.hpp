// The bus's identifiers, its clock and its fixed limits.
//
// Short ids ("mb-" for mailbox addresses, "r-" for rule ids) are the prefix
// and 6 characters of a 32-letter alphabet without i, l, o and u: 6 bytes
// from the system's random source, the low 5 bits of each picking a letter.
// Message and question ids are a prefix, "-" and a time-ordered (version 7)
// UUID in hyphenated lower case.
//
// The registry reads none of these itself: the engine makes the ids and the
// time and hands them in, so every registry operation stays pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel_runner::bus {

inline constexpr std::string_view kShortIdAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// The prefix and 6 random characters of the alphabet above; never fails.
std::string short_id(std::string_view prefix);
// The prefix, "-" and a new version 7 UUID ("m" for messages, "a" for
// questions to start or end a session).
std::string new_id(std::string_view prefix);
// Milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t now_ms();
// The same for a given time.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point at);

// The bus's limits. Fixed: neither the bus file nor the settings change
// them; the registry gets a copy when it is made and again after loading.
struct Limits {
  std::uint32_t queue_max = 5;              // waiting for one mailbox, queued and in hand
  std::uint32_t per_minute = 6;             // messages one sender may send per minute
  std::uint32_t open_asks = 50;             // questions waiting for the user, all kinds
  std::uint64_t message_life_ms = 300'000;  // how long a queued message or question waits
  std::uint64_t taken_limit_ms = 1'800'000; // how long a taken message may wait for its turn
  std::uint64_t taken_grace_ms = 300'000;   // how long a taken message keeps a mailbox busy
  std::uint32_t new_retention_hours = 24;   // retention of a newly made mailbox
  friend bool operator==(const Limits&, const Limits&) = default;
};

}  // namespace ombrel_runner::bus
