// Hex text of byte values: two digits per byte, most significant first, no
// separators or prefix. 32-byte keys and hashes travel in this form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_transport {

// The bytes of `text` once Unicode white space is trimmed from both ends;
// none for an empty or odd-length text or any pair that is not two hex
// digits (either case). Callers pick their own message for none.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Lower-case hex, a leading zero kept; no bytes give the empty text.
std::string encode_hex(std::span<const std::uint8_t> bytes);

}  // namespace ombrel_transport
