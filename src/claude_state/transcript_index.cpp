// The index of Claude Code transcript files: folder listings only, no file
// is opened.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "claude_state/path.hpp"
#include "claude_state/text.hpp"
#include "claude_state/transcript.hpp"
#include "common/text.hpp"

namespace ombrel_claude_state {

namespace fs = std::filesystem;

namespace {

// Owns one directory stream, opened relative to a parent descriptor or to AT_FDCWD. The stream
// holds the descriptor, so the single closedir in the destructor releases both; copying is deleted
// because two owners would close the same stream twice. Check ok() before calling next() or fd(),
// which use the stream without a test.
class Dir {
 public:
  explicit Dir(int dirfd, const char* name)
      : dir_(nullptr) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      // On success fd belongs to the stream; on failure it is still ours and has to be closed
      // here.
      dir_ = ::fdopendir(fd);
      if (!dir_) ::close(fd);
    }
    if (!dir_) error_ = errno;
  }
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  bool ok() const { return dir_ != nullptr; }
  int error() const { return error_; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and ".."; nullptr at the end or on an
  // error (then `failed` is set).
  const dirent* next(bool& failed) {
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (!e) {
        failed = errno != 0;
        return nullptr;
      }
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
        continue;
      return e;
    }
  }

 private:
  DIR* dir_;
  int error_ = 0;
};

bool is_folder(int dirfd, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  // A link or an entry of unknown type needs a stat to decide. The flag 0 below follows links, so
  // a link to a folder counts as a folder and a dangling one does not.
  if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
  struct ::stat st {};
  return ::fstatat(dirfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Tests the name alone: "1f2e.jsonl" is taken, "agent-7.jsonl" and "journal.jsonl" are not. A stem
// that is not UTF-8 is taken without the prefix test; it stays in the file list, but both index
// builders leave it out of their session ids.
bool taken(std::string_view name) {
  const auto ext = path::extension_of_name(name);
  if (!ext || *ext != "jsonl") return false;
  const std::string_view stem = path::stem_of_name(name);
  if (!ombrel_config_common::is_utf8(stem)) return true;
  return !stem.starts_with("agent-") && !stem.starts_with("journal");
}

}  // namespace

TranscriptFiles transcript_files(const ClaudeHome& home) {
  TranscriptFiles out;
  const fs::path projects = home.dir / "projects";
  Dir top(AT_FDCWD, projects.c_str());
  if (!top.ok()) {
    // No projects folder under an existing home is a complete listing that happens to be empty.
    // With any other open error, `complete` stays false.
    if (top.error() == ENOENT) {
      const auto m = files::stat(home.dir);
      out.complete = m && m->directory;
    }
    return out;
  }
  out.complete = true;
  bool failed = false;
  while (const dirent* e = top.next(failed)) {
    if (!is_folder(top.fd(), e)) continue;
    Dir project(top.fd(), e->d_name);
    if (!project.ok()) {
      // A folder that cannot be opened costs only its own files; the others are still listed.
      out.complete = false;
      continue;
    }
    const fs::path folder = projects / e->d_name;
    bool inner_failed = false;
    while (const dirent* f = project.next(inner_failed)) {
      if (taken(f->d_name)) out.files.push_back(folder / f->d_name);
    }
    if (inner_failed) out.complete = false;
  }
  if (failed) out.complete = false;
  return out;
}

// Maps each ASCII letter or digit to itself and each other character to "-". "/home/é" gives
// "-home--": the two bytes of "é" are stepped over together and yield one dash.
std::optional<std::string> project_slug(std::string_view cwd) {
  std::string decoded;
  // `decoded` is declared outside the branch because `cwd` views it for the rest of the function.
  // The loop steps by the lead byte alone, which works only on valid UTF-8.
  if (!ombrel_config_common::is_utf8(cwd)) cwd = decoded = ombrel_config_common::lossy_utf8(cwd);
  std::string slug;
  slug.reserve(cwd.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < cwd.size();) {
    const auto c = static_cast<unsigned char>(cwd[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
    } else {
      slug.push_back('-');
    }
    ++chars;
    // One "-" per scalar value, whatever its encoded length.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (chars >= 201) return std::nullopt;
  }
  return slug;
}

// Both maps hold positions in `files` rather than pointers, so they stay right when the vector is
// moved into the index. That move must follow the loop, which still reads the paths.
TranscriptIndex TranscriptIndex::build(const ClaudeHome& home) {
  TranscriptFiles listed = transcript_files(home);
  TranscriptIndex idx;
  idx.stems.reserve(listed.files.size());
  for (std::size_t i = 0; i < listed.files.size(); ++i) {
    const std::string& p = listed.files[i].native();
    if (auto name = path::file_name(p)) {
      const std::string_view stem = path::stem_of_name(*name);
      // When two folders hold the same stem, the later position replaces the earlier one here,
      // while both files remain in `files` and under their folders.
      if (ombrel_config_common::is_utf8(stem)) idx.stems.insert_or_assign(std::string(stem), i);
    }
    if (auto parent = path::parent_name(p); parent && ombrel_config_common::is_utf8(*parent))
      idx.folders[std::string(*parent)].push_back(i);
  }
  idx.files = std::move(listed.files);
  idx.complete = listed.complete;
  return idx;
}

// The pointer refers into `files` and lasts only while that vector is unchanged. If `complete` is
// false, a miss may just mean a folder that could not be read.
const fs::path* TranscriptIndex::by_stem(std::string_view session_id) const {
  if (stems.empty()) return nullptr;
  auto it = stems.find(std::string(session_id));
  return it == stems.end() ? nullptr : &files[it->second];
}

// The slug loses information: "/a/b" and "/a-b" both become "-a-b", so the result can include
// transcripts of another working folder. The pointers live as long as those of by_stem.
std::optional<std::vector<const fs::path*>> TranscriptIndex::paths_for_cwd(std::string_view cwd) const {
  auto slug = project_slug(cwd);
  if (!slug || folders.empty()) return std::nullopt;
  auto it = folders.find(*slug);
  if (it == folders.end()) return std::nullopt;
  std::vector<const fs::path*> out;
  out.reserve(it->second.size());
  for (std::size_t i : it->second) out.push_back(&files[i]);
  return out;
}

std::unordered_map<std::string, fs::path> build_transcript_index(const ClaudeHome& home) {
  TranscriptFiles listed = transcript_files(home);
  std::unordered_map<std::string, fs::path> map;
  map.reserve(listed.files.size());
  for (auto& p : listed.files) {
    auto name = path::file_name(p.native());
    if (!name) continue;
    const std::string_view stem = path::stem_of_name(*name);
    if (!ombrel_config_common::is_utf8(stem)) continue;
    // The key is copied before insert_or_assign takes the path, so the stem may still view the
    // text of `p` at that point.
    map.insert_or_assign(std::string(stem), std::move(p));
  }
  return map;
}

}  // namespace ombrel_claude_state
