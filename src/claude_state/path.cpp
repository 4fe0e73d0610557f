/*
 * Turns path text into comparable forms and takes names out of it, as pure text work. Folder
 * comparison runs through `canon_key`, which reads backslashes as separators and folds case for
 * Windows-looking input; the helpers in `path` run through `split`, which knows only "/". The
 * views the name helpers return point into the caller's text, which must outlive them.
 */
#include "claude_state/path.hpp"

#include <vector>

namespace ombrel_claude_state {

std::string canon_key(std::string_view s) {
  bool windows = false;
  bool unc = false;
  // The longer prefix is tested first because the shorter one matches it too. "\\?\UNC\srv\share"
  // and "\\srv\share" both end as "//srv/share".
  if (s.starts_with("\\\\?\\UNC\\")) {
    s.remove_prefix(8);
    windows = unc = true;
  } else if (s.starts_with("\\\\?\\")) {
    s.remove_prefix(4);
    windows = true;
  } else {
    const bool drive = s.size() >= 2 &&
                       ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
    // One backslash anywhere selects case folding, so "C:\Work\" gives "c:/work" while "/Home/A"
    // keeps its capitals.
    windows = drive || s.find('\\') != std::string_view::npos;
  }
  std::string key;
  key.reserve(s.size() + 2);
  if (unc) key = "//";
  for (char c : s) key.push_back(c == '\\' ? '/' : c);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (windows) {
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool same_cwd(std::string_view a, std::string_view b) { return canon_key(a) == canon_key(b); }

namespace path {

namespace {

// The components of a path, "." dropped except at the start.
struct Parts {
  bool absolute = false;
  bool leading_dot = false;
  std::vector<std::string_view> names;
};

// ".." is kept as a name because resolving it would need the file system: "a/../b" stays three
// components.
Parts split(std::string_view p) {
  Parts parts;
  parts.absolute = !p.empty() && p[0] == '/';
  parts.leading_dot = !parts.absolute && (p == "." || p.starts_with("./"));
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") parts.names.push_back(c);
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::string component_key(std::string_view p) {
  const Parts parts = split(p);
  std::string out;
  out.reserve(p.size());
  if (parts.absolute) out.push_back('/');
  // "./" alone gives ".", without a separator, since no name follows.
  if (parts.leading_dot) {
    out.push_back('.');
    if (!parts.names.empty()) out.push_back('/');
  }
  for (std::size_t k = 0; k < parts.names.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts.names[k]);
  }
  return out;
}

std::optional<std::string_view> file_name(std::string_view p) {
  const Parts parts = split(p);
  if (parts.names.empty()) return std::nullopt;
  const std::string_view last = parts.names.back();
  if (last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> extension_of_name(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A "." at the very end still counts: "a." has an empty extension, not a missing one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view stem_of_name(std::string_view name) {
  if (name == "..") return name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::string_view> parent_name(std::string_view p) {
  const Parts parts = split(p);
  if (parts.names.size() < 2) return std::nullopt;
  const std::string_view parent = parts.names[parts.names.size() - 2];
  if (parent == "..") return std::nullopt;
  return parent;
}

}  // namespace path
}  // namespace ombrel_claude_state
