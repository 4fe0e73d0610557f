/*
 * Builds the Available status, cutting the release notes in one pass over their lines, where each
 * version header switches keeping on or off for the lines up to the next one.
 */
#include "client_core/update/offer.hpp"

#include <vector>

#include "client_core/update/semver.hpp"
#include "common/text.hpp"

namespace ombrel_client_core::update {

namespace {

// `text` without its trailing white space (Unicode's, as the trim helper knows it).
std::string_view trim_end(std::string_view text) {
  // Moves behind each character that is not white space, so it ends after the last of them; text
  // of white space alone leaves it at 0 and gives an empty view.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = ombrel_config_common::decode_utf8(text, pos);
    pos += c.length;
    if (!ombrel_config_common::is_white_space(c.code_point)) end = pos;
  }
  return text.substr(0, end);
}

// "## v1.2.0" gives 1.2.0. A heading such as "## Fixes" gives none and so stays an ordinary line
// of the section it is in.
std::optional<semver::Version> header_version(std::string_view line) {
  if (!line.starts_with("## ")) return std::nullopt;
  auto rest = ombrel_config_common::trim(line.substr(3));
  if (rest.starts_with('v')) rest.remove_prefix(1);
  return semver::parse(rest);
}

std::optional<std::string> cut_notes(const std::string& notes, std::string_view running) {
  std::vector<std::string_view> lines;
  std::string_view rest = notes;
  while (true) {
    const auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const auto current = semver::parse(running);
  std::string kept;
  bool keep = true, any_header = false, first = true;
  std::size_t newer = 0;
  for (const auto line : lines) {
    if (const auto v = header_version(line)) {
      any_header = true;
      // With 1.1.0 running, a 1.2.0 section is kept and those of 1.1.0 and 1.0.0 are dropped. If
      // `running` does not parse, no header counts as newer and the notes come back whole.
      keep = current && semver::compare(*v, *current) > 0;
      if (keep) ++newer;
    }
    if (!keep) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  std::string result = any_header && newer > 0 ? std::string(trim_end(kept)) : notes;
  if (trim_end(result).empty()) return std::nullopt;
  return result;
}

}  // namespace

status::Available offered(std::string version, const std::optional<std::string>& notes, std::string_view running,
                          bool declined) {
  status::Available a;
  a.version = std::move(version);
  a.declined = declined;
  if (notes) a.notes = cut_notes(*notes, running);
  return a;
}

}  // namespace ombrel_client_core::update
