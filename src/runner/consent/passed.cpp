/*
 * Turns the launch arguments into lines for the user and decides from them whether a stored
 * consent still holds. passed pairs up what args returns, scope hashes those lines, and connected
 * compares that hash with the stored one. told is separate: it cleans a text for display.
 */
#include "runner/consent/passed.hpp"

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "runner/consent/args.hpp"

namespace ombrel_runner::consent {

std::vector<std::string> passed(std::string_view kind, const std::optional<std::filesystem::path>& connector) {
  const auto a = args(kind, connector);
  std::vector<std::string> lines;
  // Flags and values alternate, so codex's eight arguments become four lines; an odd last one
  // would stand alone.
  for (std::size_t i = 0; i < a.size(); i += 2) lines.push_back(i + 1 < a.size() ? a[i] + " " + a[i + 1] : a[i]);
  // Added even without a connector, when it is the only codex line.
  if (kind == "codex") lines.push_back(fmt::format("{}=<the session's own credential for the bus>", kBusVar));
  return lines;
}

std::map<std::string, std::vector<std::string>> passed_all(const std::optional<std::filesystem::path>& connector) {
  return {{"claude", passed("claude", connector)}, {"codex", passed("codex", connector)}};
}

std::string scope(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // The hash covers order and wording, so rewording a line voids stored consents.
  return ombrel_config_common::sha256_hex(joined).substr(0, 16);
}

std::set<std::string> connected(const AgentConsents& stored,
                                const std::map<std::string, std::vector<std::string>>& passed) {
  std::set<std::string> out;
  for (const auto& [kind, lines] : passed) {
    auto it = stored.find(kind);
    if (it != stored.end() && it->second.on && it->second.scope == scope(lines)) out.insert(kind);
  }
  return out;
}

std::string told(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = ombrel_config_common::decode_utf8(text, pos);
    const char32_t c = ch.code_point;
    if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) kept.append(text.substr(pos, ch.length));
    pos += ch.length;
  }
  const std::string_view trimmed = ombrel_config_common::trim(kept);
  std::size_t end = 0, count = 0;
  // The limit counts code points, not bytes: 80 characters of three bytes each stop at end = 240,
  // never inside a character.
  while (end < trimmed.size() && count < 80) {
    end += ombrel_config_common::decode_utf8(trimmed, end).length;
    ++count;
  }
  return std::string(trimmed.substr(0, end));
}

}  // namespace ombrel_runner::consent
