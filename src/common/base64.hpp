// Base64 with the standard alphabet of RFC 4648 section 4.
//
// Two decoders. `base64_decode` is lenient where the RFC lets a decoder
// choose: input need not be padded (padding, when present, must be correct
// and only at the end), and unused low bits of the last character are
// ignored. `base64_decode_strict` takes only the canonical form: padding
// present and correct, unused bits zero. Neither accepts whitespace, line
// breaks or the URL-safe letters "-" and "_". Output is always padded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ombrel_config_common {

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);

// nullopt on a character outside the alphabet, misplaced padding, or a
// length no encoding can have (one character left over after groups of four).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The canonical form only. The error's message says what is wrong and where,
// in a lower-case phrase such as "invalid character '-' at offset 3",
// "missing padding", "non-zero unused bits at offset 6".
std::expected<std::vector<std::uint8_t>, Error> base64_decode_strict(std::string_view text);

}  // namespace ombrel_config_common
