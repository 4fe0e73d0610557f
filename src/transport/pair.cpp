#include "transport/pair.hpp"

#include "common/text.hpp"

namespace ombrel_transport::pair {

std::string hub_key_text(std::string_view hex) {
  const std::string_view t = ombrel_config_common::trim(hex);
  std::string out;
  out.reserve(t.size() + t.size() / 8);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i > 0 && i % 8 == 0) out += '-';
    const char c = t[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace ombrel_transport::pair
