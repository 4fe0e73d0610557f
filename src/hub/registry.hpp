// The dial-in registry: the ids that may dial in to the hub outlet, each
// with its secret, kept in memory and saved in full to the private file
// `hub-registry.toml` after every change.
//
// A secret is two random version-4 UUIDs as 32 lower-case hex digits each:
// 64 characters, 244 random bits. Secrets are compared in constant time.
//
// File form, written by hand (the TOML library lays arrays of tables out
// otherwise): with entries, one block per id, a blank line between blocks and
// a final newline,
//
//   [[clients]]
//   id = "r1"
//   secret = "0f…"
//
// and with none the one line `clients = []`. Strings are TOML basic strings.
// Reading (hub/codec/stored.hpp) also takes `clients` as an array value of
// inline tables or of positional rows ["id", "secret", …]; other keys are
// ignored and a later entry of one id wins. A syntax error, a repeated key,
// a missing `id` or `secret`, a short row or a value of another type makes
// the file corrupt, and the registry then starts empty with a warning. The
// order of entries carries no meaning.
//
// Saving goes through the private atomic write: the temporary sibling is
// created exclusively with mode 0600 and removed when the write fails, so a
// secret is never readable by another account, not even for a moment.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "hub/codec/stored.hpp"

namespace ombrel_hub_engine::registry {

using Error = ombrel_config_common::Error;

// Ids to secrets, looked up by string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using ClientMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// One row of the file, as its reader (hub/codec/stored.hpp) gives it.
using codec::ClientEntry;

// A fresh secret.
std::string new_secret();

// The file's text for these (id, secret) pairs, in the order given.
std::string registry_text(const std::vector<std::pair<std::string, std::string>>& clients);

// The (id, secret) pairs of a file's text in file order, or the reason it is corrupt.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_registry(std::string_view text);

// What an approval issued: the new secret and the one it replaced, if any.
struct Issued {
  std::string secret;
  std::optional<std::string> previous;
};

class Registry {
 public:
  // Reads the file; never fails (a missing, unreadable or corrupt file
  // gives an empty registry). Logs "hub registry loaded".
  static std::unique_ptr<Registry> load(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  std::size_t size() const;

  std::optional<std::string> secret_for(std::string_view id) const;
  // True only for a known id whose secret equals `presented`, compared in
  // time that does not depend on where the first difference lies.
  bool verify(std::string_view id, std::string_view presented) const;

  // A fresh secret for the id, replacing any it had, saved. On a failed save
  // the registry is as it was.
  std::expected<Issued, Error> issue(const std::string& id);
  // A secret for a new id, saved; none when the id is registered already.
  // On a failed save the new entry stays in memory only.
  std::expected<std::optional<std::string>, Error> enroll(const std::string& id);
  // Undoes an approval: true when the id still held `issued` (the previous
  // secret is back, or the id is gone), false when a newer secret replaced
  // it (nothing changes). On a failed save nothing changes.
  std::expected<bool, Error> restore(const std::string& id, std::string_view issued,
                                     const std::optional<std::string>& previous);

  Registry(std::filesystem::path path, ClientMap clients)
      : path_(std::move(path)), clients_(std::move(clients)) {}

 private:
  // Under mutex_: writes `map` as the whole file.
  std::expected<void, Error> save(const ClientMap& map) const;

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  ClientMap clients_;
};

}  // namespace ombrel_hub_engine::registry
