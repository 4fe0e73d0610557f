// The runner's checked copies of its plugin folders. A session never gets
// the installed folder itself: it gets a copy under the copies root
// (`<state root>/plugins/<plugin>/<fingerprint>[-<k>]`), made in a staging
// folder named after this process, checked against the fingerprint this
// build carries, and renamed into its slot, so a copy is complete before it
// can be seen and is never changed afterwards.
//
// Slot 0 is `<fingerprint>`, slots 1 to 16 `<fingerprint>-<k>`. A slot whose
// copy no longer matches the installed folder is passed over; when all 16
// are taken, the unused ones are removed once. A reader only ever uses a
// good slot 0. Nothing here follows a symbolic link at the copies' own
// places.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ombrel_runner::plugins::copy {

inline constexpr std::string_view kTarget = "ombrel_runner::plugins::copy";
inline constexpr int kLastSlot = 16;

using InUse = std::function<bool(const std::filesystem::path&)>;

// The first of the path's parent and the path itself that is a symbolic
// link, or none.
std::optional<std::filesystem::path> link_at_root(const std::filesystem::path& path);

// The slot folder of slot `k` under `base`.
std::filesystem::path slot_dir(const std::filesystem::path& base, std::string_view fingerprint, int k);

// The differences of a copy from the installed folder: "(changed)" and
// "(foreign)" lines in the copy's order, then "(missing)"; an error text
// when they cannot be worked out.
std::expected<std::vector<std::string>, std::string> differences(const std::filesystem::path& copy,
                                                                  const std::filesystem::path& installed);

// A checked copy to hand out, or the refusal text.
std::expected<std::filesystem::path, std::string> prepared(const std::filesystem::path& installed,
                                                            std::string_view fingerprint,
                                                            const std::filesystem::path& base, bool reader,
                                                            const InUse& in_use);

// Copies `installed` into `staging`, checks it and renames it to `slot`.
std::expected<void, std::string> copy_checked(const std::filesystem::path& staging,
                                              const std::filesystem::path& installed, std::string_view fingerprint,
                                              const std::filesystem::path& slot);

// Removes whatever stands at `path` without following a link there.
std::expected<void, std::error_code> remove_any(const std::filesystem::path& path);

// Removes everything in one plugin's base folder but slot 0 and what is in use.
void tidy(const std::filesystem::path& base, std::string_view fingerprint, const InUse& in_use);

// Removes the folders and links directly in the copies root that `keep`
// does not keep.
void tidy_strays(const std::filesystem::path& root, const InUse& keep);

}  // namespace ombrel_runner::plugins::copy
