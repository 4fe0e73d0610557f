// Where the bus helper program lives and how children find it on their PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ombrel_runner::agent_message {

// The helper switch: whether children get the bus helper's folder first on
// their PATH. On until the runner's start sets it from its options.
void set_helper_switch(bool on);
bool helper_switch();

// The bus helper `ombrel-bus` beside the running executable: none while the
// switch is off, when the executable's folder cannot be found, or when the
// helper there is not a file (a link to a file counts).
std::optional<std::filesystem::path> helper_path();

// The PATH a child is to get: the helper's folder first, then the entries of
// `path` (split at ":", empty entries kept) without the helper's folder.
// None when there is no helper: the child then keeps its PATH as it is.
std::optional<std::string> with_helper_on_path(const std::optional<std::string>& path);

// The same with the helper's folder given, for callers that know it.
std::string helper_first(const std::filesystem::path& folder, const std::optional<std::string>& path);

}  // namespace ombrel_runner::agent_message
