/*
 * Asks the system for the host name and reduces it to its first label.
 */
#include "common/hostname.hpp"

#include <unistd.h>

#include "common/text.hpp"

namespace ombrel_config_common::hostname {

std::optional<std::string> short_name(std::string_view raw) {
  raw = raw.substr(0, raw.find('\0'));
  const std::string text = lossy_utf8(raw);
  const auto whole = trim(text);
  if (whole.empty()) return std::nullopt;
  const auto label = trim(whole.substr(0, whole.find('.')));
  if (label.empty()) return std::nullopt;
  return std::string(label);
}

std::optional<std::string> machine_hostname_short() {
  char buf[256] = {};
  // Passing 255 leaves the final zero of buf untouched, so short_name finds a NUL even if the name
  // fills the rest.
  if (::gethostname(buf, 255) != 0) return std::nullopt;
  return short_name(std::string_view(buf, sizeof buf));
}

}  // namespace ombrel_config_common::hostname
