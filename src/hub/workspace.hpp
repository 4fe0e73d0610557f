// Per-user workspace documents of the front end: "views", "ownlist",
// "sshbook" and "runnerorder", each an opaque text with a version, one file
// per user and document at `<state root>/users/<user>/<doc>.json`.
//
// File form: exactly {"version":N,"workspace":"…"}, compact, no final
// newline; the positional [N,"…"] reads too (the codec has the rules). A
// file that does not read counts as the empty document (version 0, empty
// text), as does a missing one, without a log line.
//
// A change names the version it was made against: `put` with a base equal to
// the stored version stores base + 1; any other base writes nothing and
// returns the stored document, so the client reads again. All puts run one
// at a time under one process-wide lock; reads take no lock, since a
// document is replaced by a rename and a reader sees the old file or the new.
//
// User and document names are path segments of 1 to 64 bytes of ASCII
// letters, digits, "-" and "_". On a file system that ignores case, a user
// whose folder exists under a name differing only in case is refused
// (`Taken`): two people must not share one folder by accident.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "hub/codec/stored.hpp"

namespace ombrel_hub_engine::workspace {

// The document names, in the order a control client's baseline sends them.
inline constexpr std::array<std::string_view, 4> kDocNames = {"ownlist", "runnerorder", "sshbook", "views"};

// The document and its file text are the codec's (hub/codec/stored.hpp).
using codec::StoredWorkspace;

// The refusal for a user whose folder belongs to a user whose name differs
// only in case.
struct Taken {
  std::string holder;  // that folder's name on disk, or "?"

  static constexpr std::string_view kMessage =
      "the folder of this user belongs to a user whose name differs only in case";
  std::string debug() const;  // Taken { holder: "Alice" }
};

struct Error {
  std::string message;
  std::error_code cause;
  std::optional<Taken> taken;  // set for the case refusal
};

bool known_doc(std::string_view name);

// The document's path, or "invalid username for a path segment", "invalid
// document name for a path segment", the state root's error, a failure to
// list the users folder, or Taken.
std::expected<std::filesystem::path, Error> doc_path(std::string_view user, std::string_view doc);

// The stored document; version 0 and an empty text on any error.
StoredWorkspace get(std::string_view user, std::string_view doc);

// Stores `text` as version base + 1 when `base` is the stored version and
// returns it; otherwise returns the stored document unchanged.
std::expected<StoredWorkspace, Error> put(std::string_view user, std::string_view doc, std::uint64_t base,
                                          std::string_view text);

// The document in a file, or the empty document.
StoredWorkspace read_stored(const std::filesystem::path& path);

// The file form, and its reader (none when the text does not read).
std::string stored_text(std::uint64_t version, std::string_view text);
std::optional<StoredWorkspace> parse_stored(std::string_view text);

}  // namespace ombrel_hub_engine::workspace
