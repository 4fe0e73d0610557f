// The connected providers: outside programs that join the bus under a name
// with a credential the runner issues once, kept in connected.json in the
// folder bus-providers beside the bus file:
//
//   {"providers":[{"name":…,"description":…,"maxPerHour":…,"hash":…}]}
//
// compact, members in that order, no line feed. Only the credential's SHA-256
// digest (64 lower-case hex digits) is stored, never the credential.
// Reading: "providers" may be missing (none); in an entry "description"
// defaults to empty text; unknown keys are skipped, a key twice is refused;
// stored values are taken as they are.
//
// A file that exists but cannot be read makes the store refuse every write
// for the rest of the process, so a damaged or foreign file is never
// overwritten.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json_fields.hpp"
#include "proto/json_writer.hpp"

namespace ombrel_runner::bus::connected {

namespace json = ombrel_proto::json;

inline constexpr std::string_view kLogTarget = "ombrel_runner::bus::connected";
inline constexpr std::size_t kMaxProviders = 32;
inline constexpr std::size_t kMaxDescription = 200;  // characters
inline constexpr std::uint32_t kMaxPerHourLimit = 3600;
inline constexpr std::uint32_t kDefaultPerHour = 60;

struct Def {
  std::string name;
  std::string description;
  std::uint32_t max_per_hour = 0;  // "maxPerHour" in the file
  std::string hash;                // SHA-256 of the credential, 64 lower-case hex digits
  friend bool operator==(const Def&, const Def&) = default;
};

struct File {
  std::vector<Def> providers;
};

extern const json::RecordShape kDef;   // "struct Def", 4 fields
extern const json::RecordShape kFile;  // "struct File", no count text

json::Status read_value(json::Source& src, Def& out);
json::Status read_value(json::Source& src, File& out);
void write(json::Writer& w, const Def& def);
std::string file_text(const std::vector<Def>& providers);

// bus-providers/connected.json in the bus file's folder; none when the bus
// file's path has no folder.
std::optional<std::filesystem::path> path_beside(const std::filesystem::path& bus_file);
// 16 random bytes as 32 lower-case hex digits.
std::string new_credential();
// What the store keeps of a credential.
std::string credential_hash(std::string_view credential);
// Whether a presented credential is the one whose SHA-256 digest is stored
// (64 lower-case hex digits, compared as text: a digest stored in upper case
// never matches). The comparison takes constant time, so the time taken tells
// nothing about how much of a guess was right.
bool credential_matches(std::string_view presented, std::string_view stored_digest_hex);

// The store itself. Not synchronized: its owner holds a lock around it.
class Store {
 public:
  // A store in memory only, never touching a file.
  Store() = default;

  // Reads the file (never fails): a missing file gives an empty store; one
  // that cannot be read logs "bus: connected providers not read" (warn; path,
  // why) and gives an empty store that refuses writes.
  static Store load(const std::filesystem::path& path);

  // Checks, makes a credential, stores its digest and writes the list; the
  // credential is the result, shown once.
  std::expected<std::string, std::string> add(const std::string& name, const std::string& description,
                                              std::uint32_t max_per_hour);
  // A new credential for the first provider of that name.
  std::expected<std::string, std::string> renew(const std::string& name);
  // Removes every provider of that name.
  std::expected<void, std::string> remove(const std::string& name);
  // Whether `credential` is the one of the first provider called `name`;
  // the digests are compared in constant time.
  bool opens(std::string_view name, std::string_view credential) const;
  // Replaces the list and writes it; on failure the old list stays.
  std::expected<void, std::string> write(std::vector<Def> providers);

  const std::vector<Def>& providers() const { return providers_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool unreadable() const { return unreadable_; }

 private:
  std::vector<Def> providers_;
  std::optional<std::filesystem::path> path_;
  bool unreadable_ = false;
};

}  // namespace ombrel_runner::bus::connected
