/*
 * Makes the bus's ids and reads its clock. The functions keep no state, and both clock functions
 * share one conversion.
 */
#include "runner/bus/ids.hpp"

#include <array>
#include <chrono>

#include "common/crypto.hpp"
#include "common/uuid.hpp"

namespace ombrel_runner::bus {

std::string short_id(std::string_view prefix) {
  std::array<std::uint8_t, 6> bytes{};
  ombrel_config_common::random_fill(bytes);
  std::string out;
  out.reserve(prefix.size() + bytes.size());
  out.append(prefix);
  // The mask gives 0 to 31, exactly the alphabet's indexes: byte 234 becomes 10, the letter "a".
  // As 256 is a multiple of 32, no letter is favoured.
  for (auto b : bytes) out.push_back(kShortIdAlphabet[b & 0x1f]);
  return out;
}

std::string new_id(std::string_view prefix) {
  std::string out(prefix);
  out.push_back('-');
  out += ombrel_config_common::Uuid::v7().to_string();
  return out;
}

std::uint64_t now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

std::uint64_t epoch_ms(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would wrap to a huge number if cast.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace ombrel_runner::bus
