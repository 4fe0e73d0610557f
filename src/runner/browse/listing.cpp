/*
 * Lists folders for a client in two ways: browse stays inside the configured roots, browse_system
 * reaches the whole file system and can include files. Both resolve the path, let read_folder
 * collect entries with their sort keys, sort them, and then drop the keys. A blank path gives the
 * starting points instead, and an empty parent text leads back to them.
 */
#include "runner/browse/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <utf8proc.h>

#include "common/text.hpp"
#include "runner/browse/path_tests.hpp"

namespace ombrel_runner::browse {

namespace fs = std::filesystem;

namespace {

using ombrel_config_common::lossy_utf8;

bool denied(int err) { return err == EACCES || err == EPERM; }

// An entry with its sort key, worked out once here instead of at each comparison. is_dir starts
// true because the roots, which are folders, are added without setting it.
struct Keyed {
  std::string key;
  bool is_dir = true;
  DirListingEntry entry;
};

void sort_entries(std::vector<Keyed>& items, bool dirs_first) {
  // Stable, so names with equal keys, such as "Src" and "src", keep the order in which they were
  // read. Keys compare byte by byte: "file10" comes before "file2".
  std::stable_sort(items.begin(), items.end(), [dirs_first](const Keyed& a, const Keyed& b) {
    if (dirs_first && a.is_dir != b.is_dir) return a.is_dir;
    return a.key < b.key;
  });
}

std::vector<DirListingEntry> entries_of(std::vector<Keyed>& items) {
  std::vector<DirListingEntry> out;
  out.reserve(items.size());
  for (auto& i : items) out.push_back(std::move(i.entry));
  return out;
}

// What one folder holds, by the rules of the two listings.
struct Read {
  std::vector<Keyed> items;
  bool truncated = false;
};

std::expected<Read, BrowseError> read_folder(const fs::path& folder, bool include_files) {
  // O_DIRECTORY makes the open fail if something other than a folder has taken the path since it
  // was checked. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(denied(errno) ? BrowseError::Blocked : BrowseError::CannotAccess);
  DIR* dir = ::fdopendir(fd);
  // On success the stream owns fd and closedir closes it; only on failure must it be closed here.
  // The fstatat calls below use the same fd, so the stream has to stay open until the loop ends.
  if (!dir) {
    ::close(fd);
    return std::unexpected(BrowseError::CannotAccess);
  }
  // Empty for "/", so that the join below gives /etc and not //etc.
  const std::string base = folder.native() == "/" ? std::string() : folder.native();
  Read read;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;

    unsigned char type = e->d_type;
    // Some file systems do not report the type. The link itself is examined, not its target, so
    // that links still reach the branch below; an entry that has vanished meanwhile is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    bool is_dir = type == DT_DIR;
    bool executable = false;
    // A link counts as what it points to, so a link to a folder is listed as a folder. With files
    // included, a broken link stays as a plain, non-executable entry.
    if (type == DT_LNK) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, 0) != 0) {
        if (!include_files) continue;  // a link whose target cannot be examined
      } else {
        is_dir = S_ISDIR(st.st_mode);
        // Any of the three execute bits is enough: 0750 & 0111 gives 0110, 0640 & 0111 gives 0.
        // This does not tell whether the runner itself may execute the file.
        executable = S_ISREG(st.st_mode) && (st.st_mode & 0111);
      }
    } else if (!is_dir && include_files) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, 0) == 0) executable = S_ISREG(st.st_mode) && (st.st_mode & 0111);
    }
    if (!is_dir && !include_files) continue;

    Keyed k;
    k.is_dir = is_dir;
    // Control characters are removed from the shown name only. The path below keeps them, since it
    // has to name the same entry when the client sends it back.
    k.entry.name = strip_controls(lossy_utf8(name));
    k.key = lower_key(k.entry.name);
    std::string joined = base;
    joined += '/';
    joined += name;
    k.entry.path = lossy_utf8(joined);
    k.entry.is_dir = is_dir;
    k.entry.executable = !is_dir && executable;
    read.items.push_back(std::move(k));
    // Counts only entries that passed the filters. The cap applies before sorting, so a cut
    // listing holds the first entries in the order of the folder, not of the alphabet.
    if (read.items.size() == kMaxEntries) {
      read.truncated = true;
      break;
    }
  }
  ::closedir(dir);
  return read;
}

std::optional<fs::path> parent_of(const fs::path& p) {
  // The parent_path of "/" is "/" again, which would make the top folder its own parent.
  if (p.native() == "/" || !p.has_parent_path()) return std::nullopt;
  return p.parent_path();
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool blank(const std::optional<std::string>& path) {
  return !path || ombrel_config_common::trim(*path).empty();
}

}  // namespace

// Lower-cases one code point at a time, for sorting only; the shown name keeps its case. ASCII is
// handled directly, without the Unicode tables.
std::string lower_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const auto ch = ombrel_config_common::decode_utf8(name, pos);
    const std::uint8_t c0 = static_cast<std::uint8_t>(name[pos]);
    if (ch.length == 1 && c0 < 0x80) {
      out.push_back((c0 >= 'A' && c0 <= 'Z') ? static_cast<char>(c0 - 'A' + 'a') : static_cast<char>(c0));
    } else if (ch.code_point == 0x130) {
      out += "i\xCC\x87";  // İ lower-cases to i and a combining dot
    } else {
      // Four bytes hold the longest UTF-8 form. No NUL is written after it, so the append needs
      // the returned length.
      utf8proc_uint8_t buf[4];
      const auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(ch.code_point)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    pos += ch.length;
  }
  return out;
}

std::expected<DirListing, BrowseError> browse(const std::optional<std::string>& path, const BrowseConfig& config) {
  if (config.roots.empty()) return std::unexpected(BrowseError::NotEnabled);
  DirListing listing;
  // The roots may lie anywhere, so each shows its full path as its name. Path and parent stay
  // unset.
  if (blank(path)) {
    std::vector<Keyed> items;
    for (const auto& root : config.roots) {
      Keyed k;
      k.entry.name = strip_controls(lossy_utf8(root.native()));
      k.key = lower_key(k.entry.name);
      k.entry.path = lossy_utf8(root.native());
      items.push_back(std::move(k));
    }
    sort_entries(items, false);
    listing.entries = entries_of(items);
    return listing;
  }
  // A listed link may lead out of the roots; it is refused here, once the client asks for it.
  auto folder = resolve_within_sandbox(ombrel_config_common::trim(*path), config);
  if (!folder) return std::unexpected(folder.error());
  auto read = read_folder(*folder, false);
  if (!read) return std::unexpected(read.error());
  sort_entries(read->items, false);
  listing.entries = entries_of(read->items);
  listing.truncated = read->truncated;

  const bool is_root = std::any_of(config.roots.begin(), config.roots.end(),
                                   [&](const fs::path& r) { return r.native() == folder->native(); });
  // Above a root there is only the list of roots, worth offering when it has more than one. This
  // goes first for nested roots: with /a and /a/b, the parent of /a/b is that list and not /a.
  if (is_root) {
    if (config.roots.size() > 1) listing.parent = std::string();
  } else if (auto up = parent_of(*folder); up && lies_under_any(*up, config.roots)) {
    listing.parent = lossy_utf8(up->native());
  }
  listing.path = lossy_utf8(folder->native());
  return listing;
}

// Takes no config, so the allowed roots do not limit it: any folder the process can read may be
// listed.
std::expected<DirListing, BrowseError> browse_system(const std::optional<std::string>& path, bool include_files) {
  DirListing listing;
  if (blank(path)) {
    // Not assigned from the literal "/": g++ 12 at -O2 reports a false
    // -Wstringop-overflow and -Wrestrict from char_traits' memcpy for a
    // one-character literal assigned to a std::string (a fault of that
    // compiler's optimizer).
    DirListingEntry root;
    root.name = std::string(1, '/');
    root.path = root.name;
    listing.entries.push_back(std::move(root));
    listing.fs_root = true;
    return listing;
  }
  const std::string_view trimmed = ombrel_config_common::trim(*path);
  if (has_dangerous_prefix(trimmed)) return std::unexpected(BrowseError::OutsideRoots);
  // front() needs a non-empty text, which the blank test above ensures.
  if (trimmed.front() != '/') return std::unexpected(BrowseError::NotAbsolute);
  auto folder = canonical(trimmed);
  if (!folder) return std::unexpected(folder.error());
  if (!is_folder(*folder)) return std::unexpected(BrowseError::NotADirectory);
  auto read = read_folder(*folder, include_files);
  if (!read) return std::unexpected(read.error());
  sort_entries(read->items, true);
  listing.entries = entries_of(read->items);
  listing.truncated = read->truncated;
  auto up = parent_of(*folder);
  // /usr gets the parent "/", while "/" has none and gets the empty text, which as a request gives
  // the single "/" entry again.
  listing.parent = up && is_folder(*up) ? lossy_utf8(up->native()) : std::string();
  listing.path = lossy_utf8(folder->native());
  return listing;
}

}  // namespace ombrel_runner::browse
