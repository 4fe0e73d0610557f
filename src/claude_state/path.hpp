// Folder keys, and the few path rules the readers share.
//
// `canon_key` is the one rule by which two working folders count as the same
// folder: pure text, no file-system access. The other helpers follow the
// component view of paths used by the agents themselves: "/a//b/" and
// "/a/b" are the same path, "a/./b" equals "a/b", and a file name's
// extension is the text after its last ".", unless that "." is the first
// character (".jsonl" has none; "a.b.json" has "json").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel_claude_state {

// The comparison key of a working folder.
std::string canon_key(std::string_view folder);

// True when both folders have the same key.
bool same_cwd(std::string_view a, std::string_view b);

namespace path {

// The path written with its components only: repeated separators and
// trailing separators removed, "." components dropped except a leading one.
// Two paths are equal as paths exactly when these texts are equal.
std::string component_key(std::string_view p);

// The last component when it is an ordinary name (not "..", not a root).
std::optional<std::string_view> file_name(std::string_view p);

// The extension of a file name, nothing when it has none.
std::optional<std::string_view> extension_of_name(std::string_view name);

// The file name without its extension.
std::string_view stem_of_name(std::string_view name);

// The parent folder's last component, when it is an ordinary name.
std::optional<std::string_view> parent_name(std::string_view p);

}  // namespace path
}  // namespace ombrel_claude_state
