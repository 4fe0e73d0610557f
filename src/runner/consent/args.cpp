#include "runner/consent/args.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace ombrel_runner::consent {

std::string toml_string(std::string_view text) {
  if (text.find_first_of("\n\r'") == std::string_view::npos) {
    // A literal string holds anything but an apostrophe and control
    // characters other than tab; those go the basic way too.
    bool plain = true;
    for (const unsigned char c : text) plain = plain && !((c < 0x20 && c != '\t') || c == 0x7f);
    if (plain) return fmt::format("'{}'", text);
  }
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += '\t'; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> args(std::string_view kind, const std::optional<std::filesystem::path>& connector) {
  if (kind == "claude") return {"--allowedTools", fmt::format("{},{}", kClaudeBusTool, kClaudePluginBusTool)};
  if (kind != "codex" || !connector) return {};
  const std::string path = ombrel_config_common::lossy_utf8(connector->native());
  const auto override_of = [](std::string_view key, const std::string& value) {
    return fmt::format("mcp_servers.{}.{}={}", kCodexServer, key, value);
  };
  // The arrays with fmt, not std::string's operator+ on short literals: g++ 12
  // at -O2 inlines those and then reports false -Wstringop-overflow and
  // -Wrestrict warnings from char_traits' memcpy (a fault of that compiler's
  // optimizer).
  return {"-c", override_of("command", toml_string(path)),
          "-c", override_of("args", fmt::format("[{}]", toml_string("mcp"))),
          "-c", override_of("env_vars", fmt::format("[{}]", toml_string(kBusVar))),
          "-c", override_of("default_tools_approval_mode", toml_string("approve"))};
}

}  // namespace ombrel_runner::consent
