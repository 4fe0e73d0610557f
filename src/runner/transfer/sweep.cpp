#include "runner/transfer/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "common/text.hpp"

namespace ombrel_runner::transfer {
namespace fs = std::filesystem;

namespace {

enum class Kind { Link, Folder, Other, Unreadable };

struct Entry {
  std::string raw;   // the name as the file system has it
  std::string name;  // as text
  Kind kind;
};

Kind kind_of(int dirfd, const dirent& d) {
  switch (d.d_type) {
    case DT_LNK: return Kind::Link;
    case DT_DIR: return Kind::Folder;
    case DT_UNKNOWN: break;
    default: return Kind::Other;
  }
  struct stat st{};
  if (::fstatat(dirfd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Unreadable;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  return Kind::Other;
}

// The folder's entries; none when it cannot be listed. `complete` tells
// whether every entry could be read.
std::optional<std::vector<Entry>> list(const fs::path& folder, bool* complete = nullptr) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<Entry> out;
  if (complete) *complete = true;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0 && complete) *complete = false;
      break;
    }
    const std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    const Kind kind = kind_of(::dirfd(dir), *d);
    if (kind == Kind::Unreadable && complete) *complete = false;
    out.push_back(Entry{std::string(n), ombrel_config_common::lossy_utf8(n), kind});
  }
  ::closedir(dir);
  return out;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The marker's home folder when it names the folder's own agent.
std::optional<std::string> marker_home(const fs::path& folder, std::string_view agent_word) {
  std::ifstream in(folder / std::string(kMarker), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = ss.str();
  if (!ombrel_config_common::is_utf8(text)) return std::nullopt;
  const auto nl = text.find('\n');
  if (nl == std::string::npos || std::string_view(text).substr(0, nl) != agent_word) return std::nullopt;
  std::string_view home = std::string_view(text).substr(nl + 1);
  // White space goes from the end only.
  const auto trimmed = ombrel_config_common::trim(home);
  home = home.substr(0, static_cast<std::size_t>(trimmed.data() - home.data()) + trimmed.size());
  if (trimmed.empty()) return std::nullopt;
  return std::string(home);
}

struct KeptFile {
  fs::path path;
  std::uint64_t size;
  struct timespec mtime;
};

}  // namespace

ConversationState conversation_state(IndexCaches& caches, Agent agent, const std::string& home,
                                     std::string_view conversation_id) {
  bool found = false;
  bool complete = false;
  if (agent == Agent::Codex) {
    auto it = caches.codex.find(home);
    if (it == caches.codex.end())
      it = caches.codex.emplace(home, ombrel_codex_state::RolloutIndex::build(ombrel_codex_state::CodexHome{home})).first;
    found = it->second.by_id(conversation_id) != nullptr;
    complete = it->second.complete;
  } else {
    auto it = caches.claude.find(home);
    if (it == caches.claude.end())
      it = caches.claude
               .emplace(home, ombrel_claude_state::TranscriptIndex::build(ombrel_claude_state::ClaudeHome{home}))
               .first;
    found = it->second.by_stem(conversation_id) != nullptr;
    complete = it->second.complete;
  }
  if (found) return ConversationState::Present;
  return complete ? ConversationState::Gone : ConversationState::Unknown;
}

void sweep(const TransferConfig& config) {
  auto root = transfer_root_path(config);
  if (!root) return;
  auto entries = list(*root);
  if (!entries) return;

  IndexCaches caches;
  std::vector<fs::path> kept;
  for (const auto& e : *entries) {
    const fs::path path = *root / e.raw;
    if (e.kind == Kind::Link) {
      if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
      continue;
    }
    if (e.kind != Kind::Folder) {
      ::unlink(path.c_str());
      continue;
    }
    if (e.name.starts_with("session-") || is_uuid_text(e.name)) {
      remove_tree(path);
      continue;
    }
    const auto dash = e.name.find('-');
    const std::string_view word = dash == std::string::npos ? std::string_view() : std::string_view(e.name).substr(0, dash);
    const std::string id = dash == std::string::npos ? std::string() : e.name.substr(dash + 1);
    if ((word != "claude" && word != "codex") || !valid_conversation_id(id)) {
      remove_tree(path);
      continue;
    }
    const Agent agent = word == "codex" ? Agent::Codex : Agent::Claude;
    const auto home = marker_home(path, word);
    if (home && conversation_state(caches, agent, *home, id) == ConversationState::Gone) {
      remove_tree(path);
      continue;
    }
    kept.push_back(path);
  }

  // Within the size budget, oldest files first.
  std::vector<KeptFile> files;
  std::uint64_t sum = 0;
  for (const auto& folder : kept) {
    auto inside = list(folder);
    if (!inside) continue;
    for (const auto& e : *inside) {
      if (e.raw == kMarker) continue;
      struct stat st{};
      const fs::path p = folder / e.raw;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files.push_back(KeptFile{p, static_cast<std::uint64_t>(st.st_size), st.st_mtim});
      sum += static_cast<std::uint64_t>(st.st_size);
    }
  }
  if (sum > kKeptBytes) {
    std::stable_sort(files.begin(), files.end(), [](const KeptFile& a, const KeptFile& b) {
      return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    for (const auto& f : files) {
      if (sum <= kKeptBytes) break;
      sum -= f.size;
      ::unlink(f.path.c_str());
    }
  }

  // Folders with nothing but their marker go.
  for (const auto& folder : kept) {
    bool complete = true;
    auto inside = list(folder, &complete);
    if (!inside || !complete) continue;
    if (std::all_of(inside->begin(), inside->end(), [](const Entry& e) { return e.raw == kMarker; })) remove_tree(folder);
  }
}

}  // namespace ombrel_runner::transfer
