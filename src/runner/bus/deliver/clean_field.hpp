// Cleaning of the free-text parts of a delivery header (sender, detail, route
// hops). They come from other sessions, providers and the user, so a line
// break, another control character or a separator could end the header
// early or fake a part of it. Each such character becomes one space; every
// other character is kept as it is, at the same position.
#pragma once

#include <string>
#include <string_view>

namespace ombrel_runner::bus::deliver {

// C0 controls, U+007F..U+009F, U+00B7 (middle dot) and U+007C (vertical
// bar) become U+0020. The input is valid UTF-8.
std::string clean_field(std::string_view text);

}  // namespace ombrel_runner::bus::deliver
