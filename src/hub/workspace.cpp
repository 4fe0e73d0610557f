/*
 * Keeps versioned text documents on disk and replaces one only for a writer that names its current
 * version. `get` and `put` both start at `doc_path`, which checks the names and the user's folder
 * before a path is used; `get` turns a failure there into an empty document, while `put` reports
 * it. `put` then reads the stored document, compares versions, writes a temporary file and renames
 * it over the old one, all under one lock. The version check depends on that lock, so it orders
 * writers of this process only.
 */
#include "hub/workspace.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/private_write.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"

namespace ombrel_hub_engine::workspace {

namespace fs = std::filesystem;
namespace logging = ombrel_config_common::logging;
namespace paths = ombrel_config_common::paths;

namespace {

constexpr std::string_view kTarget = "ombrel_hub_engine::workspace";
constexpr std::size_t kMaxSegment = 64;

// The allowed set has neither a dot nor a slash, so ".." and nested paths cannot pass, and the
// file names built from a document name have just one extension.
bool valid_segment(std::string_view s) {
  if (s.empty() || s.size() > kMaxSegment) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z, byte by byte: "Bob-1" equals "bOB-1", while bytes outside ASCII must match
// exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

Error os_error(std::string_view what, const fs::path& path, std::error_code ec) {
  return Error{fmt::format("{} {}: {}", what, path.native(), ec.message()), ec, std::nullopt};
}

// The user's folder exists; on a file system that ignores case it may be
// another user's. The listing tells the name it really has.
std::optional<Error> check_holder(const fs::path& users, std::string_view user) {
  std::error_code ec;
  fs::directory_iterator it(users, ec);
  if (ec) return os_error("list", users, ec);
  std::optional<std::string> holder;
  // An exact name ends the search even after a case variant was seen, so the first variant is only
  // remembered. Asked for "alice" where only "Alice" is listed, the loop runs out and the refusal
  // names "Alice". When no variant was seen, or the listing broke off before one, the holder is
  // "?".
  while (it != fs::directory_iterator()) {
    const std::string name = it->path().filename().native();
    if (name == user) return std::nullopt;
    if (!holder && ombrel_config_common::is_utf8(name) && equal_ignoring_ascii_case(name, user)) holder = name;
    it.increment(ec);
    if (ec) break;  // the rest of the listing cannot be read
  }
  return Error{std::string(Taken::kMessage), std::make_error_code(std::errc::file_exists),
               Taken{holder.value_or("?")}};
}

}  // namespace

std::string Taken::debug() const {
  std::string out = "Taken { holder: ";
  out += ombrel_config_common::quoted(holder);
  out += " }";
  return out;
}

bool known_doc(std::string_view name) {
  return std::find(kDocNames.begin(), kDocNames.end(), name) != kDocNames.end();
}

std::expected<fs::path, Error> doc_path(std::string_view user, std::string_view doc) {
  const auto refused = std::make_error_code(std::errc::invalid_argument);
  if (!valid_segment(user)) return std::unexpected(Error{"invalid username for a path segment", refused, {}});
  if (!valid_segment(doc)) return std::unexpected(Error{"invalid document name for a path segment", refused, {}});
  auto root = paths::ombrel_dir();
  if (!root) return std::unexpected(Error{root.error().message, root.error().cause, {}});

  const fs::path users = *root / "users";
  const fs::path user_dir = users / user;
  struct stat st{};
  // A folder that cannot be found has no holder yet, so a new user gets a path without the
  // listing.
  if (::stat(user_dir.c_str(), &st) == 0) {
    if (auto refusal = check_holder(users, user)) return std::unexpected(std::move(*refusal));
  }
  return user_dir / (std::string(doc) + ".json");
}

StoredWorkspace get(std::string_view user, std::string_view doc) {
  auto path = doc_path(user, doc);
  if (!path) return {};
  return read_stored(*path);
}

std::string stored_text(std::uint64_t version, std::string_view text) {
  return codec::write_stored_workspace(version, text);
}

std::optional<StoredWorkspace> parse_stored(std::string_view text) {
  auto read = codec::read_stored_workspace(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

StoredWorkspace read_stored(const fs::path& path) {
  // Bytes that are not UTF-8 need no check of their own: the JSON reader
  // refuses them inside strings and everywhere else.
  auto text = ombrel_config_common::read_file(path);
  if (!text) return {};
  return parse_stored(*text).value_or(StoredWorkspace{});
}

std::expected<StoredWorkspace, Error> put(std::string_view user, std::string_view doc, std::uint64_t base,
                                          std::string_view text) {
  // One put at a time in the process: a version check and the write that
  // follows it never interleave with another put.
  static std::mutex put_lock;
  std::lock_guard lock(put_lock);

  auto path = doc_path(user, doc);
  if (!path) {
    if (const auto& taken = path.error().taken) {
      logging::event(logging::Level::warn, kTarget,
                     fmt::format("hub user '{}': settings refused, its folder is users/{}, of a user whose "
                                 "name differs only in case; rename or remove that folder",
                                 user, taken->holder));
    }
    return std::unexpected(path.error());
  }

  StoredWorkspace stored = read_stored(*path);
  // A missing document has version 0, so its first put uses base 0. With version 4 stored, base 4
  // goes on to write version 5, while base 2 returns the stored version 4 as a value, not as an
  // error.
  if (stored.version != base) return stored;
  // Here base + 1 would wrap to 0, the version that stands for a missing document.
  if (base == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(Error{"the document's version cannot grow further",
                                 std::make_error_code(std::errc::value_too_large), {}});
  }

  const fs::path user_dir = path->parent_path();
  struct stat st{};
  // Only a folder created here gets its mode set; one that exists already keeps the mode it has.
  if (::stat(user_dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(user_dir, ec);
    if (ec) return std::unexpected(os_error("create", user_dir, ec));
    // Other accounts may not read a user's documents; a file system that
    // keeps no modes is no reason to refuse.
    while (::chmod(user_dir.c_str(), 0700) != 0 && errno == EINTR) {
    }
  }

  fs::path tmp = *path;
  // `views.json` becomes `views.tmp` beside it, which keeps the rename within one folder, so a
  // reader never meets a half-written document. Puts of the same document share this name, and the
  // lock keeps them apart.
  tmp.replace_extension("tmp");
  const std::string body = stored_text(base + 1, text);
  if (auto written = paths::write_new_file(tmp, body, /*exclusive=*/false); !written)
    return std::unexpected(os_error("write", tmp, written.error()));
  std::error_code ec;
  fs::rename(tmp, *path, ec);
  if (ec) return std::unexpected(os_error("rename into", *path, ec));
  return StoredWorkspace{base + 1, std::string(text)};
}

}  // namespace ombrel_hub_engine::workspace
