// Base64 with the standard alphabet of RFC 4648 section 4.
//
// Differences from the RFC's strict form: output is always padded with "=",
// but input need not be; padding, when present, must be correct and only at
// the end. No whitespace or line breaks are accepted. Unused low bits of the
// last character are ignored rather than refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_config_common {

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);

// nullopt on a character outside the alphabet, misplaced padding, or a
// length no encoding can have (one character left over after groups of four).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ombrel_config_common
