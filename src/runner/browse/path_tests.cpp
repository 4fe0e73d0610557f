/*
 * Decides whether a path is a network or device path, whether it lies under a root, and whether a
 * name may become a folder. The root test refuses network and device paths first, then brings path
 * and roots to the same key form and compares whole components. One ASCII-only upper-casing serves
 * both the prefix test and the reserved names.
 */
#include "runner/browse/path_tests.hpp"

#include <array>

#include "claude_state/path.hpp"
#include "common/text.hpp"

namespace ombrel_runner::browse {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the text is upper-cased, so the prefix must be given in upper case.
bool starts_upper(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (upper(text[i]) != prefix[i]) return false;
  return true;
}

// The key in component form: "." dropped, repeated separators one.
std::string key_of(std::string_view path) {
  return ombrel_claude_state::path::component_key(ombrel_claude_state::canon_key(path));
}

bool key_under(const std::string& key, const std::string& root) {
  if (key == root) return true;
  // An empty root would otherwise take in every absolute path, since "/x" starts with "" and has
  // "/" at index 0.
  if (root.empty()) return false;
  // "/" already ends in the separator, so the index test below would fail for "/srv", whose index
  // 1 is "s".
  if (root == "/") return key.starts_with('/');
  // The separator right after the root keeps siblings out: for root "/srv/a", the key "/srv/ab"
  // has "b" at index 6 and fails.
  return key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/';
}

}  // namespace

bool has_dangerous_prefix(std::string_view path) {
  if (path.empty()) return false;
  if (starts_upper(path, "\\\\.\\")) return true;
  // Must come before the plain "\\?\" test, which would let the UNC form through.
  if (starts_upper(path, "\\\\?\\UNC\\")) return true;
  if (starts_upper(path, "\\\\?\\")) return false;
  if (path.size() == 1) return false;
  return path.starts_with("\\\\") || path.starts_with("//");
}

bool raw_under_roots(std::string_view path, const std::vector<std::filesystem::path>& roots) {
  if (path.empty() || roots.empty() || has_dangerous_prefix(path)) return false;
  const std::string key = key_of(path);
  for (const auto& root : roots) {
    if (key_under(key, key_of(ombrel_config_common::lossy_utf8(root.native())))) return true;
  }
  return false;
}

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = ombrel_config_common::decode_utf8(text, pos);
    const char32_t c = ch.code_point;
    // The character's own bytes are copied, not encoded anew. Only the control goes: ESC followed
    // by "[0m" leaves "[0m".
    if (c >= 32 && (c < 127 || c >= 160)) out.append(text.substr(pos, ch.length));
    pos += ch.length;
  }
  return out;
}

std::optional<BrowseError> validate_name(std::string_view raw) {
  const std::string_view name = ombrel_config_common::trim(raw);
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return BrowseError::InvalidName;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto ch = ombrel_config_common::decode_utf8(name, pos);
    const char32_t c = ch.code_point;
    if (c < 32 || (c >= 127 && c <= 159)) return BrowseError::InvalidName;
    switch (c) {
      case '/': case '\\': case ':': case '<': case '>': case '"': case '*': case '?': case '|':
        return BrowseError::InvalidName;
      default:
        break;
    }
    pos += ch.length;
  }
  if (name.back() == '.') return BrowseError::InvalidName;

  // Only the part before the first dot counts: "nul.txt" gives "NUL" and is refused, while
  // "nullable" passes. Without a dot the whole name is the stem.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = upper(c);
  static constexpr std::array<std::string_view, 24> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5",   "COM6",   "COM7",   "COM8",
      "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
  for (auto r : kReserved)
    if (stem == r) return BrowseError::InvalidName;
  return std::nullopt;
}

}  // namespace ombrel_runner::browse
