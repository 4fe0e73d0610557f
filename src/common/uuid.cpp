#include "common/uuid.hpp"

#include <cstring>
#include <mutex>

#include "common/crypto.hpp"
#include "common/time.hpp"

namespace ombrel_config_common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping hyphens only at the four positions of the
// hyphenated form when `hyphens` is set.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphens) {
  if (s.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  Uuid id;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(s[pos]);
    const int lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

void set_version_variant(Uuid& id, std::uint8_t version) {
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | (version << 4));
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
}

}  // namespace

Uuid Uuid::v4() {
  Uuid id;
  random_fill(id.bytes);
  set_version_variant(id, 4);
  return id;
}

Uuid Uuid::v7() {
  // 48 bits of milliseconds, then a 12-bit counter (rand_a) seeded randomly
  // each new millisecond with its top bit clear, so it has room to count.
  // When the counter overflows within one millisecond the timestamp is moved
  // one millisecond ahead, as the RFC allows, so order is always kept.
  static std::mutex mu;
  static std::uint64_t last_ms = 0;
  static std::uint16_t counter = 0;

  Uuid id;
  random_fill(id.bytes);
  std::uint64_t ms = epoch_ms_now();
  {
    std::lock_guard lock(mu);
    if (ms > last_ms) {
      last_ms = ms;
      counter = static_cast<std::uint16_t>((id.bytes[6] << 8 | id.bytes[7]) & 0x07ff);
    } else {
      ++counter;
      if (counter > 0x0fff) {
        ++last_ms;
        counter = static_cast<std::uint16_t>((id.bytes[6] << 8 | id.bytes[7]) & 0x07ff);
      }
      ms = last_ms;
    }
    for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    id.bytes[6] = static_cast<std::uint8_t>(counter >> 8);
    id.bytes[7] = static_cast<std::uint8_t>(counter);
  }
  set_version_variant(id, 7);
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), true);
  if (text.size() == kUrn.size() + 36) {
    // The URN prefix is case-insensitive.
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUrn[i]) return std::nullopt;
    }
    return parse_digits(text.substr(kUrn.size()), true);
  }
  return std::nullopt;
}

std::optional<Uuid> Uuid::from_bytes(std::span<const std::uint8_t> data) {
  if (data.size() != 16) return std::nullopt;
  Uuid id;
  std::memcpy(id.bytes.data(), data.data(), 16);
  return id;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string Uuid::simple() const {
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::uint64_t Uuid::unix_ms() const {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | bytes[i];
  return ms;
}

}  // namespace ombrel_config_common

std::size_t std::hash<ombrel_config_common::Uuid>::operator()(
    const ombrel_config_common::Uuid& id) const noexcept {
  // The bytes are mostly random already; fold the two halves.
  std::uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
}
