// Unicode character classes of the text helpers (text.hpp), defined beside
// them in text.cpp; a header of its own so that the many users of the UTF-8
// decoder do not depend on it.
#pragma once

namespace ombrel_config_common {

// True for Unicode letters and numbers (general categories L and N): what
// counts as a word character in names and titles.
bool is_alphanumeric(char32_t c) noexcept;

}  // namespace ombrel_config_common
