// The file-system name an uploaded file gets from the name the client gave.
#pragma once

#include <string>
#include <string_view>

namespace ombrel_runner::transfer {

inline constexpr std::size_t kNameBytes = 222;  // 32 hex digits and "-" make 255
inline constexpr std::size_t kNameChars = 128;

// The last path part of the client's name, without control, format, bidi and
// tag characters or the characters other systems forbid in names, other
// white space made a space, in Unicode NFC, trimmed, at most 222 bytes and
// 128 characters (keeping a short extension when shortened); never empty,
// "." or "..".
std::string sanitize_upload_suffix(std::string_view name);

}  // namespace ombrel_runner::transfer
