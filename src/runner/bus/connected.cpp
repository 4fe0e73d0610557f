/*
 * Keeps a list of named providers in memory and in a JSON file, and checks presented credentials
 * against stored digests. Store::load fills the list; add, renew and remove each change a copy and
 * pass it to Store::write, which replaces the list in memory only after the file was saved. A
 * failed save therefore leaves the old list and the old credentials in force. Store::opens
 * consults memory alone. A failed load sets unreadable_, which write checks before anything else.
 */
#include "runner/bus/connected.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "common/private_write.hpp"
#include "common/text.hpp"
#include "runner/json_helpers.hpp"

namespace ombrel_runner::bus::connected {

namespace logging = ombrel_config_common::logging;
namespace fs = std::filesystem;

namespace {

using json::field;
using json::Presence;

constexpr json::FieldDesc kDefFields[] = {
    field<&Def::name>("name"),
    field<&Def::description>("description", Presence::Defaulted),
    field<&Def::max_per_hour>("maxPerHour"),
    field<&Def::hash>("hash"),
};

json::Status read_defs(json::Source& src, std::vector<Def>& out) {
  return json::read_value(src, out);
}

constexpr json::FieldDesc kFileFields[] = {
    field<&File::providers, &read_defs>("providers", Presence::Defaulted),
};

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// lstat: true when something is there and it is not of the wanted type.
bool there_but_not(const fs::path& path, mode_t type) {
  struct stat st {};
  // lstat judges a link itself, so a link to a folder does not count as a folder. A path with
  // nothing there gives false, which lets a caller go on and create it.
  if (::lstat(path.c_str(), &st) != 0) return false;  // failures to look are ignored
  return (st.st_mode & S_IFMT) != type;
}

// Reads the file; the reason when it cannot, none for a missing file (empty text).
std::expected<std::optional<std::string>, std::string> read_no_follow(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_NONBLOCK keeps
  // it from hanging on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_text(errno));
  }
  // Closes the descriptor on every return below. An error text is built before this destructor
  // runs, so close cannot change errno first.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_text(errno));
  // The type is taken from the open descriptor, so it belongs to the very file that is read, even
  // if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a plain file"));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// Makes the missing folders of `dir`, each with mode 0700.
std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Climbs until a folder exists, collecting the missing ones deepest first. For a/b/c with only a
  // present, the list is a/b/c, a/b, and the loop below makes them in reverse. The comparison with
  // parent_path ends the climb at the root, which is its own parent.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the check above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_text(errno));
  }
  return {};
}

// A description fit to show on one line: at most kMaxDescription characters,
// none of them a control character.
bool description_fits(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = ombrel_config_common::decode_utf8(text, i);
    // Refuses C0 controls, DEL and the C1 range, so tabs and line breaks fail as well. Empty text
    // passes.
    if (c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F)) return false;
    // Counts characters, not bytes: the 200th still passes and the 201st fails.
    if (++chars > kMaxDescription) return false;
    i += c.length;
  }
  return true;
}

}  // namespace

const json::RecordShape kDef{"struct", "Def", kDefFields};
const json::RecordShape kFile{"struct", "File", kFileFields};

json::Status read_value(json::Source& src, Def& out) { return json::read_record(src, kDef, out); }
json::Status read_value(json::Source& src, File& out) { return json::read_record(src, kFile, out); }

void write(json::Writer& w, const Def& d) {
  w.begin_object()
      .str("name", d.name)
      .str("description", d.description)
      .u64("maxPerHour", d.max_per_hour)
      .str("hash", d.hash)
      .end_object();
}

std::string file_text(const std::vector<Def>& providers) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("providers").begin_array();
  for (const auto& d : providers) write(w, d);
  w.end_array().end_object();
  return out;
}

// For /a/bus.json this gives /a/bus-providers/connected.json; a bare bus.json has no parent path
// and gives none.
std::optional<fs::path> path_beside(const fs::path& bus_file) {
  if (!bus_file.has_parent_path()) return std::nullopt;
  return bus_file.parent_path() / "bus-providers" / "connected.json";
}

std::string new_credential() { return ombrel_config_common::hex_encode(ombrel_config_common::random_bytes(16)); }

std::string credential_hash(std::string_view credential) { return ombrel_config_common::sha256_hex(credential); }

// Each branch either returns a usable store or sets `why` and falls through to the warning. path_
// is set first, so a store whose file is missing can still create it on the first write.
Store Store::load(const fs::path& path) {
  Store store;
  store.path_ = path;
  std::string why;
  if (path.has_parent_path() && there_but_not(path.parent_path(), S_IFDIR)) {
    why = "its folder is not a plain folder";
  } else if (auto text = read_no_follow(path); !text) {
    why = text.error();
  } else if (!*text) {
    // Only a missing file ends here. An existing empty file holds an empty text and goes on to the
    // parser.
    return store;  // no file yet
  } else if (!ombrel_config_common::is_utf8(**text)) {
    why = "stream did not contain valid UTF-8";
  } else if (auto file = json::from_text<File>(**text); !file) {
    why = fmt::format("not a list of providers (line {}, column {})", file.error().line, file.error().column);
  } else {
    store.providers_ = std::move(file->providers);
    return store;
  }
  logging::event(logging::Level::warn, kLogTarget, "bus: connected providers not read", {{"path", path}, {"why", why}});
  // providers_ is still empty here, so this store opens for nobody, and the flag stops write from
  // replacing the file with that empty list.
  store.unreadable_ = true;
  return store;
}

// The conditions run in order and the first failure sets `reason`: the folder and the file are
// checked before missing folders are made, and the file is written last. The exact reason goes to
// the log only; the caller gets a general text.
std::expected<void, std::string> Store::write(std::vector<Def> providers) {
  if (unreadable_)
    return std::unexpected(std::string("the runner could not read its saved providers and does not write over them"));
  // A store without a path lives in memory, so the new list takes effect at once.
  if (!path_) {
    providers_ = std::move(providers);
    return {};
  }
  const fs::path& path = *path_;
  std::string reason;
  if (!path.has_parent_path()) {
    reason = "no folder";
  } else if (there_but_not(path.parent_path(), S_IFDIR)) {
    reason = "its folder is not a plain folder";
  } else if (there_but_not(path, S_IFREG)) {
    reason = "not a plain file";
  } else if (auto made = make_private_dirs(path.parent_path()); !made) {
    reason = made.error();
  } else if (auto written = ombrel_config_common::paths::write_secure_atomic(path, file_text(providers)); !written) {
    reason = written.error().message();
  }
  if (!reason.empty()) {
    logging::event(logging::Level::warn, kLogTarget, "bus: connected providers not written",
                   {{"path", path}, {"error", reason}});
    return std::unexpected(std::string("the runner could not save the provider"));
  }
  // Reached only after the file was written, which keeps memory from running ahead of the disk.
  providers_ = std::move(providers);
  return {};
}

// Checks the name, the number of providers, the description and the rate before making a
// credential, so a refused call changes nothing. With 32 providers stored, a 33rd is refused.
std::expected<std::string, std::string> Store::add(const std::string& name, const std::string& description,
                                                   std::uint32_t max_per_hour) {
  if (std::any_of(providers_.begin(), providers_.end(), [&](const Def& d) { return d.name == name; })) {
    return std::unexpected(std::string("a provider of that name exists"));
  }
  if (providers_.size() >= kMaxProviders)
    return std::unexpected(fmt::format("at most {} connected providers", kMaxProviders));
  if (!description_fits(description)) {
    return std::unexpected(fmt::format("a description is at most {} characters on one line", kMaxDescription));
  }
  if (max_per_hour < 1 || max_per_hour > kMaxPerHourLimit) {
    return std::unexpected(fmt::format("a provider takes 1 to {} messages an hour", kMaxPerHourLimit));
  }
  std::string credential = new_credential();
  auto list = providers_;
  list.push_back({name, description, max_per_hour, credential_hash(credential)});
  // The credential is returned only once its digest is saved; after a failed write it is dropped
  // and would open nothing.
  if (auto s = write(std::move(list)); !s) return std::unexpected(s.error());
  return credential;
}

std::expected<std::string, std::string> Store::renew(const std::string& name) {
  auto list = providers_;
  auto found = std::find_if(list.begin(), list.end(), [&](const Def& d) { return d.name == name; });
  if (found == list.end()) return std::unexpected(std::string("no such provider"));
  std::string credential = new_credential();
  // Overwriting the digest ends the old credential as soon as write succeeds. Since `list` is a
  // copy, a failed write leaves the old one working.
  found->hash = credential_hash(credential);
  if (auto s = write(std::move(list)); !s) return std::unexpected(s.error());
  return credential;
}

std::expected<void, std::string> Store::remove(const std::string& name) {
  auto list = providers_;
  const auto removed = std::erase_if(list, [&](const Def& d) { return d.name == name; });
  // An unknown name is an error, and the file is not rewritten for it.
  if (removed == 0) return std::unexpected(std::string("no such provider"));
  return write(std::move(list));
}

bool credential_matches(std::string_view presented, std::string_view stored_digest_hex) {
  const std::string digest = credential_hash(presented);
  // CRYPTO_memcmp reads the same number of bytes from both sides, and a stored digest is taken
  // from the file as it is, so its length must be checked first.
  if (digest.size() != stored_digest_hex.size()) return false;
  return CRYPTO_memcmp(digest.data(), stored_digest_hex.data(), digest.size()) == 0;
}

// Compares with the first entry of that name, the same one that renew changes; an unknown name is
// refused.
bool Store::opens(std::string_view name, std::string_view credential) const {
  auto found = std::find_if(providers_.begin(), providers_.end(), [&](const Def& d) { return d.name == name; });
  if (found == providers_.end()) return false;
  return credential_matches(credential, found->hash);
}

}  // namespace ombrel_runner::bus::connected
