#include "codex_state/instances.hpp"

#include <stdlib.h>
#include <sys/stat.h>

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

bool hex_part(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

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

// A rollout's resolved form, its folder resolved once for all the files in
// it (the rollouts of one day share one) and the file itself only when it is
// a symbolic link: resolving each path whole looks up every component of
// every file, most of a probe's time over thousands of rollouts.
Candidates candidate_set(const std::vector<fs::path>& rollouts) {
  Candidates set;
  std::unordered_map<std::string, std::optional<std::string>> folders;
  for (const auto& p : rollouts) {
    const auto name = p.filename();
    struct stat st {};
    const bool plain_file = p.native().find('\0') == std::string::npos && p.has_parent_path() && name != "." &&
                            name != ".." && !name.empty() && ::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
    if (!plain_file) {
      set.insert(cs::path::component_key(resolved(p)));
      continue;
    }
    auto [it, fresh] = folders.try_emplace(p.parent_path().native());
    if (fresh) {
      if (std::unique_ptr<char, decltype(&::free)> real(::realpath(it->first.c_str(), nullptr), &::free); real)
        it->second = real.get();
    }
    if (!it->second) {
      set.insert(cs::path::component_key(resolved(p)));
      continue;
    }
    const std::string& folder = *it->second;
    set.insert(cs::path::component_key(folder == "/" ? "/" + name.native() : folder + "/" + name.native()));
  }
  return set;
}

std::vector<std::uint32_t> codex_pids() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t pid : cs::procinfo::list_pids()) {
    const auto name = cs::procinfo::process_name(pid);
    if (name && *name == "codex") out.push_back(pid);
  }
  return out;
}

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
  static constexpr std::size_t kLens[5] = {8, 4, 4, 4, 12};
  for (std::size_t k = 0; k < 5; ++k)
    if (!hex_part(pieces[k], kLens[k])) return std::nullopt;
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
