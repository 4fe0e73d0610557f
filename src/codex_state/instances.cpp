#include "codex_state/instances.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_map>

#include "claude_state/path.hpp"
#include "claude_state/procinfo.hpp"
#include "claude_state/text.hpp"
#include "codex_state/sessions.hpp"
#include "common/text.hpp"

namespace ombrel_codex_state {

namespace fs = std::filesystem;
namespace cs = ombrel_claude_state;
namespace text = ombrel_claude_state::text;

namespace {

// An unsigned 32-bit decimal number, a leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string resolved(const fs::path& p) {
  if (p.native().find('\0') == std::string::npos) {
    if (std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), &::free); real)
      return real.get();
  }
  return p.native();
}

}  // namespace

namespace {

// What one listing of a rollout folder tells: its resolved form, and which
// of its entries are not symbolic links (so that a file's resolved form is
// the folder's followed by its name). Nothing listed when the folder could
// not be read: each file is then looked at on its own.
struct Folder {
  std::optional<std::string> real;
  bool listed = false;
  std::string names;  // the entries' names, back to back
  std::unordered_map<std::string_view, bool> plain;  // name -> not a link
};

void list_folder(const std::string& dir, Folder& f) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<bool> plain;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        ::closedir(d);
        return;  // a partial listing tells nothing about what it missed
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_plain = e->d_type != DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_plain = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
    }
    spans.emplace_back(f.names.size(), name.size());
    f.names.append(name);
    plain.push_back(is_plain);
  }
  ::closedir(d);
  f.plain.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i)
    f.plain.emplace(std::string_view(f.names).substr(spans[i].first, spans[i].second), plain[i]);
  f.listed = true;
}

}  // namespace

// A rollout's resolved form, its folder resolved once for all the files in
// it (the rollouts of one day share one) and the file itself only when it is
// a symbolic link: resolving each path whole looks up every component of
// every file, most of a probe's time over thousands of rollouts. Which files
// are links is read from one listing of their folder rather than from a
// `lstat` of each.
Candidates candidate_set(const std::vector<fs::path>& rollouts) {
  Candidates set;
  set.reserve(rollouts.size());
  std::unordered_map<std::string_view, Folder> folders;
  for (const auto& p : rollouts) {
    // The folder and the name as text, for a plain "folder/name" path; any
    // other shape is resolved on its own.
    const std::string& text = p.native();
    const std::size_t slash = text.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view() : std::string_view(text).substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || text.find('\0') != std::string::npos) {
      set.insert(cs::path::component_key(resolved(p)));
      continue;
    }
    const std::string_view parent = slash == 0 ? std::string_view("/") : std::string_view(text).substr(0, slash);
    auto [it, fresh] = folders.try_emplace(parent);
    Folder& folder = it->second;
    if (fresh) {
      const std::string dir(parent);
      if (std::unique_ptr<char, decltype(&::free)> real(::realpath(dir.c_str(), nullptr), &::free); real)
        folder.real = real.get();
      if (folder.real) list_folder(dir, folder);
    }
    bool plain_file = false;
    if (folder.listed) {
      const auto entry = folder.plain.find(name);
      plain_file = entry != folder.plain.end() && entry->second;
    } else {
      struct stat st {};
      plain_file = ::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
    }
    if (!plain_file || !folder.real) {
      set.insert(cs::path::component_key(resolved(p)));
      continue;
    }
    // A resolved folder has no repeated separators and no "." or ".."
    // components, so the joined text is already in component form.
    const std::string& real = *folder.real;
    std::string key;
    key.reserve(real.size() + 1 + name.size());
    key.append(real);
    if (real != "/") key.push_back('/');
    key.append(name);
    set.insert(std::move(key));
  }
  return set;
}

std::vector<std::uint32_t> codex_pids() { return cs::procinfo::pids_named("codex"); }

std::vector<std::pair<std::string, std::uint32_t>> parse_lsof_fields(std::string_view output,
                                                                     const Candidates& candidates) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  const std::string all = ombrel_config_common::lossy_utf8(output);
  text::Lines lines(all);
  std::string_view line;
  std::optional<std::uint32_t> current;
  while (lines.next(line)) {
    if (line.empty() || static_cast<unsigned char>(line[0]) >= 0x80) continue;
    const char tag = line[0];
    const std::string_view value = line.substr(1);
    if (tag == 'p') {
      current = parse_u32(text::trim(value));
    } else if (tag == 'n') {
      if (current && candidates.contains(cs::path::component_key(value))) out.emplace_back(std::string(value), *current);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> open_candidates(const std::vector<std::uint32_t>& pids,
                                                                   const Candidates& candidates) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (std::uint32_t pid : pids) {
    auto targets = cs::procinfo::open_file_targets(pid);
    if (!targets) continue;
    for (auto& t : *targets) {
      if (candidates.contains(cs::path::component_key(t))) out.emplace_back(std::move(t), pid);
    }
  }
  return out;
}

std::optional<std::string> session_id_from_held_name(const fs::path& p) {
  const auto name = cs::path::file_name(p.native());
  if (!name) return std::nullopt;
  const std::string_view stem = cs::path::stem_of_name(*name);
  if (!ombrel_config_common::is_utf8(stem) || !stem.starts_with("rollout-")) return std::nullopt;
  const std::string_view rest = stem.substr(8);
  // Split at "-" from the right into at most six pieces.
  std::vector<std::string_view> pieces;
  std::size_t end = rest.size();
  while (pieces.size() < 5) {
    const std::size_t dash = end == 0 ? std::string_view::npos : rest.rfind('-', end - 1);
    if (dash == std::string_view::npos) break;
    pieces.insert(pieces.begin(), rest.substr(dash + 1, end - dash - 1));
    end = dash;
  }
  if (pieces.size() != 5) return std::nullopt;  // the sixth piece is what precedes the id
  if (!uuid_groups(std::span<const std::string_view, 5>(pieces.data(), 5))) return std::nullopt;
  const char* begin = pieces.front().data();
  const char* stop = pieces.back().data() + pieces.back().size();
  return std::string(begin, stop);
}

std::vector<LiveRollout> live_among(const std::vector<fs::path>& rollouts) {
  if (rollouts.empty()) return {};
  const auto pids = codex_pids();
  if (pids.empty()) return {};
  const Candidates candidates = candidate_set(rollouts);
  std::vector<LiveRollout> out;
  for (auto& [path, pid] : open_candidates(pids, candidates)) {
    std::optional<std::string> id;
    if (auto meta = read_rollout_meta(path)) id = meta->session_id;
    if (!id) id = session_id_from_held_name(path);
    if (!id) continue;
    out.push_back(LiveRollout{std::move(*id), std::move(path), pid});
  }
  return out;
}

}  // namespace ombrel_codex_state
