// The text form of the hub's public key that the operator reads and gives to
// a runner's setup so that the runner can pin the key.
#pragma once

#include <string>
#include <string_view>

namespace ombrel_transport::pair {

// The hex text trimmed of white space, ASCII letters in lower case, cut into
// groups of eight bytes (the last may be shorter) joined by "-": a 32-byte
// key gives eight groups, 71 characters. The empty text gives itself.
std::string hub_key_text(std::string_view hex);

}  // namespace ombrel_transport::pair
