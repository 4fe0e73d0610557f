/*
 * Unpacks a gzip-compressed tar package into a new folder, checks the result and exchanges it with
 * the installed copy by renaming. `unpack` sets up libarchive and lets `extract` copy entry by
 * entry, giving up at the first one that breaks a rule. `check_tree` only looks, so it belongs
 * between `unpack` and `swap_in`. `swap_in` leaves the former copy beside the new one under a name
 * with the process id, and `remove_leftovers` deletes such folders when they carry another
 * process's id.
 */
#include "client_core/update/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace ombrel_client_core::update {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's path inside the package, without "./" at its start; an error
// names it when it climbs out or is absolute.
std::expected<std::string, std::string> clean_path(std::string_view name) {
  if (name.starts_with("/")) return std::unexpected(fmt::format("the package holds an absolute path: {}", name));
  std::string out;
  std::string_view rest = name;
  // Goes part by part, dropping empty and "." parts: "./a//b/" becomes "a/b", and "./" becomes an
  // empty path. A ".." is refused even where it would stay inside, as in "a/../b".
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(fmt::format("the package holds a path that climbs out: {}", name));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::expected<void, std::string> extract(archive* in, archive* out, const fs::path& dest, std::uint64_t max) {
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) return {};
    // libarchive's failure codes lie below ARCHIVE_WARN, so a mere warning lets the entry through,
    // here and in the calls below.
    if (r < ARCHIVE_WARN) return std::unexpected(fmt::format("the package cannot be read: {}", archive_error_string(in)));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto path = clean_path(name);
    if (!path) return std::unexpected(path.error());
    const auto type = archive_entry_filetype(entry);
    // A hard link is told by its link target and not by the file type, so it needs a test of its
    // own ahead of the type tests.
    if (archive_entry_hardlink(entry) != nullptr)
      return std::unexpected(fmt::format("the package holds a hard link: {}", name));
    if (type == AE_IFLNK) return std::unexpected(fmt::format("the package holds a symbolic link: {}", name));
    if (type != AE_IFREG && type != AE_IFDIR)
      return std::unexpected(fmt::format("the package holds a special file: {}", name));
    const auto mode = archive_entry_perm(entry);
    if ((mode & (S_ISUID | S_ISGID)) != 0)
      return std::unexpected(fmt::format("the package holds a set-user-id or set-group-id file: {}", name));
    // `unpack` has already made this folder, so there is nothing to write.
    if (path->empty()) continue;  // the package's own top folder
    if (type == AE_IFREG) {
      const auto size = archive_entry_size(entry);
      // Tests the declared size before anything of the file is written: with `max` 100 and 60
      // bytes so far, a file of 50 is refused. `total` itself grows only with the data read below.
      if (size < 0 || total + static_cast<std::uint64_t>(size) > max)
        return std::unexpected(fmt::format("the package unpacks to more than {} bytes at {}", max, name));
    }
    // The package's modes are reduced to two: folders, and files with any execute bit, get 0755,
    // the rest 0644. ARCHIVE_EXTRACT_PERM applies these without regard to the umask.
    archive_entry_set_perm(entry, type == AE_IFDIR || (mode & 0111) != 0 ? 0755 : 0644);
    const std::string target = (dest / *path).native();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(out, entry) < ARCHIVE_WARN)
      return std::unexpected(fmt::format("cannot unpack {}: {}", name, archive_error_string(out)));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int d = archive_read_data_block(in, &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN)
          return std::unexpected(fmt::format("the package cannot be read at {}: {}", name, archive_error_string(in)));
        total += size;
        // Counts the bytes really delivered, so the limit does not rest on the declared size
        // alone.
        if (total > max) return std::unexpected(fmt::format("the package unpacks to more than {} bytes at {}", max, name));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
          return std::unexpected(fmt::format("cannot unpack {}: {}", name, archive_error_string(out)));
      }
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN)
      return std::unexpected(fmt::format("cannot unpack {}: {}", name, archive_error_string(out)));
  }
}

}  // namespace

std::expected<void, std::string> unpack(const fs::path& archive_path, const fs::path& dest, std::uint64_t max) {
  // Fails when `dest` already exists, and returns before the clean-up below, so a folder that was
  // there before is neither filled nor removed. The parent folder must exist.
  if (::mkdir(dest.c_str(), 0755) != 0)
    return std::unexpected(fmt::format("cannot make {}: {}", dest.string(), std::strerror(errno)));
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entries are written under `dest` by absolute names made here, so
  // libarchive's refusal of absolute paths cannot apply; the entry's own
  // name was refused above when absolute or climbing out.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  std::expected<void, std::string> result;
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    result = std::unexpected(fmt::format("the package cannot be read: {}", archive_error_string(in.get())));
  } else {
    result = extract(in.get(), out.get(), dest, max);
  }
  // libarchive sets the final modes and times of folders only on closing, so an error can still
  // turn up here; even a warning counts as failure.
  if (result && archive_write_close(out.get()) != ARCHIVE_OK)
    result = std::unexpected(fmt::format("cannot unpack the package: {}", archive_error_string(out.get())));
  // The caller finds either a complete `dest` or an error; a failed removal is ignored, and the
  // first error is the one reported.
  if (!result) {
    std::error_code ec;
    fs::remove_all(dest, ec);
  }
  return result;
}

std::expected<void, std::string> check_tree(const fs::path& root) {
  struct stat st {};
  // `lstat` does not follow links, so a symbolic link in place of the program fails the
  // regular-file test.
  if (::lstat((root / "bin/ombrel-ardu").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return std::unexpected(std::string("the package has no executable bin/ombrel-ardu"));
  if (::lstat((root / ".ombrel-install").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("the package has no .ombrel-install marker"));
  return {};
}

// Two renames, with a way back: for root "/opt/app" and process id 42 the installed copy goes to
// "/opt/app.old-42", then `fresh` takes its place. If the second rename fails, the first is
// undone. Both paths must lie on one file system, since rename cannot cross to another. A
// `rename_fn` passed in must return 0 on success and set errno otherwise.
std::expected<void, std::string> swap_in(const fs::path& root, const fs::path& fresh, const RenameFn& rename_fn) {
  const auto rename = rename_fn ? rename_fn : RenameFn([](const char* a, const char* b) { return ::rename(a, b); });
  fs::path old = root;
  // Appends to the path's text without a separator, so `root` must not end in a slash.
  old += fmt::format(".old-{}", ::getpid());
  if (rename(root.c_str(), old.c_str()) != 0)
    return std::unexpected(fmt::format("cannot move the installed copy aside: {}", std::strerror(errno)));
  if (rename(fresh.c_str(), root.c_str()) != 0) {
    // Kept now, because the rename back may overwrite errno.
    const int e = errno;
    if (rename(old.c_str(), root.c_str()) != 0)
      return std::unexpected(fmt::format("cannot put the new copy in place ({}), nor the old one back: {}",
                                         std::strerror(e), std::strerror(errno)));
    return std::unexpected(fmt::format("cannot put the new copy in place: {}", std::strerror(e)));
  }
  return {};
}

void remove_leftovers(const fs::path& root) {
  const std::string base = root.filename().native();
  std::error_code ec;
  // If the parent folder cannot be listed, the error goes into `ec` and the loop does not run.
  for (const auto& entry : fs::directory_iterator(root.parent_path(), ec)) {
    const std::string name = entry.path().filename().native();
    for (const std::string_view kind : {".old-", ".new-"}) {
      const std::string prefix = base + std::string(kind);
      if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
      // Only digits may follow the prefix: for root "app", "app.old-17" qualifies, while
      // "app.old-" and "app.old-17b" stay.
      if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
      // A folder with this process's own id may be one it has just moved aside or is still
      // filling, so it stays.
      if (std::to_string(::getpid()) == name.substr(prefix.size())) continue;
      std::error_code rm;
      // `is_directory` follows links, so the second test is needed to leave a symbolic link to a
      // folder alone.
      if (entry.is_directory(rm) && !entry.is_symlink(rm)) fs::remove_all(entry.path(), rm);
    }
  }
}

}  // namespace ombrel_client_core::update
