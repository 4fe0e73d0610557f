// The machine's short host name, as people know the machine: the first
// dot-separated label of its host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrel_config_common::hostname {

// None when the system gives no host name or only a blank first label.
std::optional<std::string> machine_hostname_short();

// The short name of a host name as the system gives it (bytes up to the
// first NUL, converted with U+FFFD, trimmed; the part before the first ".",
// trimmed again); none when empty.
std::optional<std::string> short_name(std::string_view raw);

}  // namespace ombrel_config_common::hostname
