// The bus file, bus.json: the registry written as compact JSON through a value
// tree (so the keys of every object come out in ascending byte order), and
// read back from a parsed value, dropping queued messages, pending messages
// and questions that no longer read one by one.
//
// The file's own key "from_providers" holds the queued and pending messages
// that providers sent, apart from the others, each with "pos", its index in
// its mailbox's list: {"queues": {address: [item + "pos", ...]}, "pending": ...}.
// Reading puts them back at their places.
//
// Differences from a plain temp-and-rename store: the file is written through
// the private atomic writer (mode 0600, a unique temporary name), and a file
// that exists but does not read is renamed aside ("bus.json.unreadable-<ms>")
// before the bus starts empty, so the next save does not destroy it.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "runner/bus/ids.hpp"
#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::store {

namespace json = ombrel_proto::json;

inline constexpr std::string_view kLogTarget = "ombrel_runner::bus::store";

// The file's value: the registry's value with the provider items moved under
// "from_providers".
nlohmann::json file_value(const model::Registry& registry);
// The file's text: that value, compact.
std::string to_json(const model::Registry& registry);

// Puts the items under "from_providers" back into "queues" and "pending" and
// removes the key.
void merge_from_providers(nlohmann::json& file);
// Removes every queued item, pending item and ask that does not read, each
// logged at warn as "bus: an item that does not read, dropped" with `whose`
// (the mailbox address, or "asks") and `error`. Looks only where the value
// has the expected shape; other faults are left for the full read.
void drop_unreadable_items(nlohmann::json& file);

// The registry from a parsed file value (merge, drop, then the full read).
json::Result<model::Registry> from_value(nlohmann::json file);
// The registry from the file's text; a text that is not JSON fails with the
// reader's error and place.
json::Result<model::Registry> from_json(std::string_view text);

// The registry kept in the file at `path`, as read. A missing file gives a
// new registry without a word; a file that cannot be read logs "bus: cannot
// read, starting empty", one that does not read as a registry "bus: corrupt,
// starting empty" (warn; path, error); both are then kept aside and give a
// new registry. The step after loading (limits, sweep) is the bus model's.
model::Registry load(const std::filesystem::path& path);
// The bus as it starts from the file: a registry read from it goes through
// the step after loading (nothing bound or in hand, these limits); a new one
// gets the limits.
model::Registry load(const std::filesystem::path& path, const Limits& limits, std::uint64_t now_ms);

// Writes the text to `path` through the private atomic writer, making the
// folder first when it is missing.
std::expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ombrel_runner::bus::store
