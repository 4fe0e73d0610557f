#include "transport/hex.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace ombrel_transport {

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  const std::string_view t = ombrel_config_common::trim(text);
  if (t.empty()) return std::nullopt;
  // Odd lengths and non-hex bytes (every byte of a non-ASCII character is
  // one) are refused by the common decoder.
  return ombrel_config_common::hex_decode(t);
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  return ombrel_config_common::hex_encode(bytes);
}

}  // namespace ombrel_transport
