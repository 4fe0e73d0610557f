// UUIDs of versions 4 (random) and 7 (time-ordered), as RFC 9562 lays them out.
//
// Differences from the RFC's full scope: only versions 4 and 7 are generated;
// parse() accepts the four usual text forms (hyphenated, 32 hex digits, the
// hyphenated form in braces, and "urn:uuid:" before the hyphenated form) in
// either case, and nothing else. Version 7 uses the RFC's "method 3": the
// 12 bits of rand_a plus the top bits of rand_b act as a counter within one
// millisecond, so ids made in this process never go backwards.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrel_config_common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random UUID (version 4, variant 10).
  static Uuid v4();
  // A time-ordered UUID (version 7): Unix time in milliseconds in the top 48
  // bits; strictly increasing within this process.
  static Uuid v7();
  // Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", 32 hex digits, "{...}"
  // around the hyphenated form, or "urn:uuid:" before it; hex of either case.
  static std::optional<Uuid> parse(std::string_view text);
  // Exactly 16 bytes, else nullopt.
  static std::optional<Uuid> from_bytes(std::span<const std::uint8_t> data);

  // Hyphenated lower-case form.
  std::string to_string() const;
  // 32 lower-case hex digits.
  std::string simple() const;

  bool is_nil() const;
  // The version nibble (4 or 7 for ids made here).
  int version() const { return bytes[6] >> 4; }
  // For v7 ids: the Unix time in milliseconds they carry.
  std::uint64_t unix_ms() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace ombrel_config_common

template <>
struct std::hash<ombrel_config_common::Uuid> {
  std::size_t operator()(const ombrel_config_common::Uuid& id) const noexcept;
};
