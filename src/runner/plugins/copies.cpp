/*
 * Hands out plugin folders that match a known fingerprint and clears away copies that are no
 * longer wanted. The way in is prepared: it verifies the installed folder, walks the slots from 0,
 * returns the first whose files match, and has copy_checked fill the first empty one. The cleaning
 * is done by tidy and tidy_strays, which leave alone what the caller's predicate holds on to. The
 * only state is on disk; the reader flag and the in-use test come from the caller.
 */
#include "runner/plugins/copies.hpp"

#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "runner/log.hpp"
#include "runner/plugins/print.hpp"

namespace ombrel_runner::plugins::copy {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself, so a link is reported as a link and not as the folder it points to.
fs::file_type own_type(const fs::path& p, std::error_code& ec) { return fs::symlink_status(p, ec).type(); }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

// Applies only to files the installed folder does not have. If it has a tsconfig.json, a differing
// one in the copy still counts as changed.
bool tolerated_extra(std::string_view name) {
  return name == "tsconfig.json" || name.starts_with(".claude-plugin/types/");
}

}  // namespace

std::optional<fs::path> link_at_root(const fs::path& path) {
  std::error_code ec;
  // The parent is tested first, so it is the one named when both are links. A path that cannot be
  // looked up counts as no link.
  if (path.has_parent_path() && fs::is_symlink(fs::symlink_status(path.parent_path(), ec))) return path.parent_path();
  if (fs::is_symlink(fs::symlink_status(path, ec))) return path;
  return std::nullopt;
}

fs::path slot_dir(const fs::path& base, std::string_view fingerprint, int k) {
  if (k == 0) return base / std::string(fingerprint);
  return base / fmt::format("{}-{}", fingerprint, k);
}

std::expected<std::vector<std::string>, std::string> differences(const fs::path& copy, const fs::path& installed) {
  auto src = print::files(installed);
  if (!src) return std::unexpected(src.error().text);
  auto dst = print::files(copy);
  if (!dst) return std::unexpected(dst.error().text);
  // Indexes the installed files by name. If installed holds a and b, and the copy holds a
  // different b and a new c, the lines are "b (changed)" and "c (foreign)", then "a (missing)".
  std::map<std::string, fs::path> by_name;
  for (const auto& f : *src) by_name.emplace(f.name, f.path);
  std::vector<std::string> lines;
  std::map<std::string, bool> seen;
  for (const auto& f : *dst) {
    const auto it = by_name.find(f.name);
    if (it == by_name.end()) {
      if (!tolerated_extra(f.name)) lines.push_back(f.name + " (foreign)");
      continue;
    }
    seen[f.name] = true;
    auto a = print::read_whole(it->second);
    if (!a) return std::unexpected(a.error().text);
    auto b = print::read_whole(f.path);
    if (!b) return std::unexpected(b.error().text);
    if (*a != *b) lines.push_back(f.name + " (changed)");
  }
  for (const auto& f : *src)
    if (!seen.contains(f.name)) lines.push_back(f.name + " (missing)");
  return lines;
}

std::expected<void, std::error_code> remove_any(const fs::path& path) {
  std::error_code ec;
  const auto type = own_type(path, ec);
  if (ec) return std::unexpected(ec);
  // Only a real folder is removed with its contents. A link falls to the other branch, where the
  // link goes and its target stays.
  if (type == fs::file_type::directory) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::string> copy_checked(const fs::path& staging, const fs::path& installed,
                                              std::string_view fingerprint, const fs::path& slot) {
  std::error_code ec;
  // Leftovers from an earlier try under the same name must not mix with the new files.
  fs::remove_all(staging, ec);
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(fmt::format("copying to {}: {}", staging.string(), why));
  };
  auto list = print::files(installed);
  if (!list) return refuse(list.error().text);
  fs::create_directories(staging, ec);
  if (ec) return refuse(ec.message());
  for (const auto& f : *list) {
    fs::path target = staging;
    // Rebuilds the relative name piece by piece: "a/b/c.txt" adds a, then b, then c.txt to the
    // staging path.
    std::string_view rest = f.name;
    for (;;) {
      const auto cut = rest.find('/');
      target /= std::string(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return refuse(ec.message());
    fs::copy_file(f.path, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return refuse(ec.message());
  }
  // Checks what was written, not the source, so an installed file that changed after prepared
  // looked at it is noticed here.
  auto print = print::fingerprint(staging);
  if (!print || *print != fingerprint)
    return std::unexpected(fmt::format("the copy in {} does not match", staging.string()));
  // Comes last, since a folder under the slot's name is taken for a finished copy. prepared puts
  // staging beside the slot, so this is a rename within one folder.
  fs::rename(staging, slot, ec);
  if (ec) return std::unexpected(fmt::format("{} → {}: {}", staging.string(), slot.string(), ec.message()));
  return {};
}

std::expected<fs::path, std::string> prepared(const fs::path& installed, std::string_view fingerprint,
                                              const fs::path& base, bool reader, const InUse& in_use) {
  // The installed folder has to pass first, because the slots below are compared with it and not
  // with the fingerprint.
  auto print = print::fingerprint(installed);
  if (!print) return std::unexpected(fmt::format("{} cannot be read: {}", installed.string(), print.error().text));
  if (*print != fingerprint)
    return std::unexpected(fmt::format("{} is not the folder this runner was built with", installed.string()));
  if (auto link = link_at_root(base))
    return std::unexpected(fmt::format("{} is a link, and the copies are not written through one", link->string()));
  {
    std::error_code ec;
    const auto type = own_type(base, ec);
    // A base that does not exist yet is accepted; it is created when the first copy is made.
    if (!ec && type != fs::file_type::directory && type != fs::file_type::not_found)
      return std::unexpected(fmt::format("{} is no folder for the plugin's copies", base.string()));
  }
  const auto reader_refusal = [&] {
    return std::unexpected(fmt::format("no good copy under {} and another runner looks after them", base.string()));
  };
  // Allows a single clearing round, which is what keeps the loop below from running forever.
  bool freed = false;
  for (int k = 0;; ++k) {
    const fs::path slot = slot_dir(base, fingerprint, k);
    std::error_code ec;
    const auto type = own_type(slot, ec);
    // Tested before ec, because looking up a missing path can set an error code as well.
    if (type == fs::file_type::not_found) {
      if (reader) return reader_refusal();
      std::error_code mk;
      fs::create_directories(base, mk);
      // The process id keeps runners that work under one base out of each other's staging folders.
      const fs::path staging = base / fmt::format(".new-{}-{}", ::getpid(), fingerprint);
      auto made = copy_checked(staging, installed, fingerprint, slot);
      if (made) return slot;
      std::error_code rm;
      fs::remove_all(staging, rm);
      return std::unexpected(std::move(made.error()));
    }
    if (ec || type != fs::file_type::directory) {
      log::warn(kTarget, "what stands where a plugin copy goes is no folder; passed over", {{"path", slot}});
    } else {
      auto diff = differences(slot, installed);
      if (!diff) {
        log::warn(kTarget, "a plugin copy cannot be checked", {{"copy", slot}, {"err", diff.error()}});
      } else if (diff->empty()) {
        return slot;
      } else {
        log::warn(kTarget, "a plugin copy no longer matches", {{"copy", slot}, {"differs", joined(*diff)}});
      }
    }
    // A reader gives up after slot 0, whatever was wrong with it, since it may neither write nor
    // remove copies.
    if (reader) return reader_refusal();
    if (k < kLastSlot) continue;
    if (freed)
      return std::unexpected(
          fmt::format("{} copies of {} under {} differ and are in use", kLastSlot, fingerprint, base.string()));
    freed = true;
    int removed = 0;
    // Starts at 1, so slot 0 is kept even if it does not match. A path that cannot be looked up,
    // or is in use, is left too.
    for (int j = 1; j <= kLastSlot; ++j) {
      const fs::path p = slot_dir(base, fingerprint, j);
      std::error_code look;
      if (own_type(p, look) == fs::file_type::not_found || look || in_use(p)) continue;
      if (auto r = remove_any(p); r) {
        ++removed;
      } else {
        log::warn(kTarget, "an unused plugin copy cannot be removed", {{"path", p}, {"err", r.error().message()}});
      }
    }
    log::warn(kTarget, "every plugin copy slot was taken; the unused ones are removed",
              {{"removed", removed}, {"base", base}});
    // The loop's increment makes this 0, and the walk starts again. If slot 3 was freed and those
    // before it are still bad, the new copy goes into slot 3; if nothing was freed, the second
    // walk ends in the refusal above.
    k = -1;
  }
}

void tidy(const fs::path& base, std::string_view fingerprint, const InUse& in_use) {
  if (auto link = link_at_root(base)) {
    log::warn(kTarget, "the plugin copies' folder is a link; nothing under it is tidied", {{"link", *link}});
    return;
  }
  std::error_code ec;
  // A plain file here would make prepared refuse the base, so it is removed to make room for the
  // folder.
  if (own_type(base, ec) == fs::file_type::regular) {
    std::error_code rm;
    fs::remove(base, rm);
    if (!rm) {
      log::warn(kTarget, "a file stood where the plugin's copies go; removed", {{"path", base}});
    } else {
      log::warn(kTarget, "a file stands where the plugin's copies go and cannot be removed",
                {{"path", base}, {"err", rm.message()}});
    }
    return;
  }
  fs::directory_iterator it(base, ec);
  if (ec) return;
  // The entries are gathered before anything is removed, because whether a directory iterator
  // notices deletions made during the walk is not specified.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  for (const auto& e : entries) {
    std::error_code t;
    const auto type = e.symlink_status(t).type();
    if (t) continue;
    // Slot 0 is spared only as a real folder; a file or link with that name is treated like the
    // other entries.
    if (e.path().filename() == std::string(fingerprint) && type == fs::file_type::directory) continue;
    if (in_use(e.path())) continue;
    if (auto r = remove_any(e.path()); !r)
      log::debug(kTarget, "a plugin copy stays until the next start", {{"path", e.path()}, {"err", r.error().message()}});
  }
}

void tidy_strays(const fs::path& root, const InUse& keep) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(root, ec))) return;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    entries.push_back(*it);
  }
  for (const auto& e : entries) {
    std::error_code t;
    const auto type = e.symlink_status(t).type();
    if (t) continue;
    // Plain files directly in the root are left where they are.
    if (type != fs::file_type::directory && type != fs::file_type::symlink) continue;
    if (keep(e.path())) continue;
    if (auto r = remove_any(e.path()); !r)
      log::debug(kTarget, "an old plugin folder stays until the next start",
                 {{"path", e.path()}, {"err", r.error().message()}});
  }
}

}  // namespace ombrel_runner::plugins::copy
