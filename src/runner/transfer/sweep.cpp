#include "runner/transfer/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/posix_folders.hpp"
#include "common/text.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::transfer {
namespace {

constexpr std::string_view kSweepLogTarget = "ombrel_runner::transfer";

using ombrel_config_common::posix::Fd;
// Every folder is opened through the descriptor of the folder holding it and
// never through a link, and removals go the same way, so that a link planted
// anywhere in the tree (the root included) cannot lead a removal outside it.
using ombrel_config_common::posix::open_folder_at;
using ombrel_config_common::posix::remove_all_at;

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

// The entries of the open folder `folder`; none when it cannot be listed.
// `complete` tells whether every entry could be read.
std::optional<std::vector<Entry>> list(int folder, bool* complete = nullptr) {
  // The listing reads through a copy of the descriptor, which it closes;
  // the caller keeps its own for the removals.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir);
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
    const Kind kind = kind_of(folder, *d);
    if (kind == Kind::Unreadable && complete) *complete = false;
    out.push_back(Entry{std::string(n), ombrel_config_common::lossy_utf8(n), kind});
  }
  ::closedir(dir);
  return out;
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

// The marker's home folder when it names the folder's own agent. Only a
// regular file is read: a link or a pipe named like the marker proves
// nothing and must not block the start.
std::optional<std::string> marker_home(int folder, std::string_view agent_word) {
  int raw;
  do {
    raw = ::openat(folder, std::string(kMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  const Fd fd(raw);
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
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
  std::string folder;  // the kept folder's name in the root
  std::string name;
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
  auto root_path = transfer_root_path(config);
  if (!root_path) return;
  const Fd root = open_folder_at(AT_FDCWD, root_path->c_str());
  if (!root) {
    // A root that is a link would lead the removals below into whatever it
    // points to; the upload path refuses such a root too.
    struct stat st{};
    if (::lstat(root_path->c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      log::warn(kSweepLogTarget, "the transfer root is a symbolic link — not sweeping it", {{"path", *root_path}});
    return;
  }
  auto entries = list(root.get());
  if (!entries) return;

  IndexCaches caches;
  std::vector<std::string> kept;
  for (const auto& e : *entries) {
    const char* name = e.raw.c_str();
    if (e.kind == Kind::Link) {
      if (::unlinkat(root.get(), name, 0) != 0) ::unlinkat(root.get(), name, AT_REMOVEDIR);
      continue;
    }
    if (e.kind != Kind::Folder) {
      ::unlinkat(root.get(), name, 0);
      continue;
    }
    if (e.name.starts_with("session-") || is_uuid_text(e.name)) {
      remove_all_at(root.get(), e.raw.c_str());
      continue;
    }
    const auto dash = e.name.find('-');
    const std::string_view word = dash == std::string::npos ? std::string_view() : std::string_view(e.name).substr(0, dash);
    const std::string id = dash == std::string::npos ? std::string() : e.name.substr(dash + 1);
    if ((word != "claude" && word != "codex") || !valid_conversation_id(id)) {
      remove_all_at(root.get(), e.raw.c_str());
      continue;
    }
    const Agent agent = word == "codex" ? Agent::Codex : Agent::Claude;
    const Fd folder = open_folder_at(root.get(), name);
    const auto home = folder ? marker_home(folder.get(), word) : std::nullopt;
    if (home && conversation_state(caches, agent, *home, id) == ConversationState::Gone) {
      remove_all_at(root.get(), e.raw.c_str());
      continue;
    }
    kept.push_back(e.raw);
  }

  // Within the size budget, oldest files first.
  std::vector<KeptFile> files;
  std::uint64_t sum = 0;
  for (const auto& name : kept) {
    const Fd folder = open_folder_at(root.get(), name.c_str());
    if (!folder) continue;
    auto inside = list(folder.get());
    if (!inside) continue;
    for (const auto& e : *inside) {
      if (e.raw == kMarker) continue;
      struct stat st{};
      if (::fstatat(folder.get(), e.raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      files.push_back(KeptFile{name, e.raw, static_cast<std::uint64_t>(st.st_size), st.st_mtim});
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
      if (const Fd folder = open_folder_at(root.get(), f.folder.c_str())) ::unlinkat(folder.get(), f.name.c_str(), 0);
    }
  }

  // Folders with nothing but their marker go.
  for (const auto& name : kept) {
    const Fd folder = open_folder_at(root.get(), name.c_str());
    if (!folder) continue;
    bool complete = true;
    auto inside = list(folder.get(), &complete);
    if (!inside || !complete) continue;
    if (std::all_of(inside->begin(), inside->end(), [](const Entry& e) { return e.raw == kMarker; }))
      remove_all_at(root.get(), name.c_str());
  }
}

}  // namespace ombrel_runner::transfer
