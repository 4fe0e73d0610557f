/*
 * Builds one line of JavaScript by joining fixed text with escaped values: an object with the
 * page's settings, then a listener that sets the title. The escaping works byte by byte, and
 * optional fields are left out rather than written as null.
 */
#include "client_core/init_script.hpp"

#include <fmt/format.h>

#include "common/marks.hpp"
#include "common/paths.hpp"

namespace ombrel_client_core {

std::string json_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and
        // would be escaped instead of copied.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string ombrel_init_script(std::string_view edition, std::string_view title,
                               std::string_view transport, std::optional<std::string_view> ws_base,
                               std::optional<std::uint32_t> instance) {
  // Without a state root only the environment decides.
  std::optional<std::filesystem::path> root;
  if (auto dir = ombrel_config_common::paths::ombrel_dir()) root = std::move(*dir);
  const bool marks_off = ombrel_config_common::marks::no_third_party_marks_at(root);

  std::string script = "window.__OMBREL__={edition:" + json_string_literal(edition) +
                       ",transport:" + json_string_literal(transport);
  if (ws_base) script += ",wsBase:" + json_string_literal(*ws_base);
  if (instance) script += fmt::format(",instance:{}", *instance);
  if (marks_off) script += ",features:{noThirdPartyMarks:true}";
  // The title waits for DOMContentLoaded because the script runs before the page's markup is
  // parsed, and a title element there could replace one set now.
  script += "};window.addEventListener(\"DOMContentLoaded\",function(){document.title=" +
            json_string_literal(title) + ";});";
  return script;
}

}  // namespace ombrel_client_core
