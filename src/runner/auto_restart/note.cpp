#include "runner/auto_restart/note.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <limits>
#include <string_view>

#include "common/posix.hpp"
#include "common/text.hpp"
#include "proto/json_fields.hpp"
#include "proto/json_reader.hpp"

namespace ombrel_runner::auto_restart {

namespace json = ombrel_proto::json;
namespace fs = std::filesystem;

namespace {

// The note as its plugin writes it; the counter and the version are kept
// apart from `Note`, which gives the age instead.
struct Written {
  std::uint64_t v = 0;
  std::string session;
  std::uint64_t n = 0;
  bool free = false;
  std::vector<std::string> why;
};

constexpr json::FieldDesc kWrittenFields[] = {
    json::field<&Written::v>("v"),
    json::field<&Written::session>("session"),
    json::field<&Written::n>("n"),
    json::field<&Written::free>("free"),
    json::field<&Written::why>("why", json::Presence::Defaulted),
};
constexpr json::RecordShape kWritten{"struct", "Written", kWrittenFields};

// Found by argument-dependent lookup from json::from_text.
json::Status read_value(json::Source& src, Written& out) { return json::read_record(src, kWritten, out); }

using ombrel_config_common::posix::Fd;

// A modification time as a wall-clock instant; none when the clock cannot
// hold it.
std::optional<WallTime> mtime_of(const struct stat& st) {
  using std::chrono::nanoseconds;
  constexpr auto kMaxSec = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
  if (st.st_mtim.tv_sec > kMaxSec || st.st_mtim.tv_sec < -kMaxSec) return std::nullopt;
  const auto ns = nanoseconds(std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallClock::duration>(ns));
}

// Reads up to `limit` bytes; false on a read error.
bool read_up_to(int fd, std::size_t limit, std::string& out) {
  out.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    const auto r = ::read(fd, out.data() + got, limit - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return true;
}

// A path we hand to a session must be valid UTF-8.
bool is_utf8_text(std::string_view s) { return ombrel_config_common::is_utf8(s); }

}  // namespace

namespace note {

std::optional<std::string> made_ready(const fs::path& path) {
  const auto dir = path.parent_path();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  // Only this user may read or write the notes.
  while (::chmod(dir.c_str(), 0700) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // A note of an earlier session at this path must not be taken for
  // the new session's word.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::nullopt;
  // Only a path that is UTF-8 text is handed on.
  if (!is_utf8_text(path.native())) return std::nullopt;
  return path.native();
}

NoteRead read(const fs::path& path, WallTime now) {
  // Never through a link, never blocking on a pipe.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(NoteTrouble::Missing);
    struct stat lst{};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISREG(lst.st_mode)) return std::unexpected(NoteTrouble::Unreadable);
    return std::unexpected(NoteTrouble::NotAFile);
  }
  // The checks look at the file that was opened, not at the path again.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(NoteTrouble::Unreadable);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(NoteTrouble::NotAFile);
  if (st.st_size > static_cast<off_t>(kMaxBytes)) return std::unexpected(NoteTrouble::TooLong);
  // A note written in the future is not believed.
  const auto mtime = mtime_of(st);
  if (!mtime) return std::unexpected(NoteTrouble::Unreadable);
  if (*mtime > now) return std::unexpected(NoteTrouble::Future);
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *mtime);
  // One byte more than allowed tells a file that grew meanwhile.
  std::string bytes;
  if (!read_up_to(fd.get(), kMaxBytes + 1, bytes)) return std::unexpected(NoteTrouble::Unreadable);
  if (bytes.size() > kMaxBytes) return std::unexpected(NoteTrouble::TooLong);
  auto written = json::from_text<Written>(bytes);
  if (!written) return std::unexpected(NoteTrouble::Unreadable);
  if (written->v != 1) return std::unexpected(NoteTrouble::Version);
  return Note{std::move(written->session), std::move(written->why), age, written->n, written->free};
}

void sweep(const fs::path& dir, const std::vector<std::string>& keep, WallTime now, std::chrono::nanoseconds max_age) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  constexpr std::string_view kExt = ".json";
  while (const dirent* e = ::readdir(d)) {
    // Only notes, named after their session.
    const std::string_view name(e->d_name);
    if (name.size() <= kExt.size() || !name.ends_with(kExt)) continue;
    const auto stem = name.substr(0, name.size() - kExt.size());
    // Ids are ASCII, so a stem with bytes that are not UTF-8 never
    // equals one, replaced or not.
    bool kept = false;
    for (const auto& id : keep)
      if (id == stem) kept = true;
    if (kept) continue;
    // A regular file older than the limit goes.
    const auto entry = dir / std::string(name);
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = mtime_of(st);
    if (!mtime || *mtime > now) continue;
    if (now - *mtime > max_age) ::unlink(entry.c_str());
  }
  ::closedir(d);
}

}  // namespace note

namespace {

// Claude Code's record: read whole, without blocking, only a regular file of
// at most 1 MiB.
constexpr std::size_t kRecordCap = 1u << 20;

RecordRead parse_record(std::string_view text) {
  json::TextSource src(text);
  const auto bad = std::unexpected(RecordTrouble::Unreadable);
  auto kind = src.peek();
  if (!kind || *kind != json::Kind::Object) return bad;
  if (!src.begin_object()) return bad;
  std::optional<std::string> session_id, status, proc_start;
  bool bridged = false, seen_bridge = false, seen_proc = false;
  for (;;) {
    auto key = src.next_key();
    if (!key) return bad;
    if (!*key) break;
    const std::string k(**key);
    if (k == "sessionId" || k == "status") {
      auto& slot = k == "sessionId" ? session_id : status;
      if (slot) return bad;  // given twice
      auto s = src.read_string("a string");
      if (!s) return bad;
      slot.emplace(*s);
    } else if (k == "bridgeSessionId") {
      if (seen_bridge) return bad;
      seen_bridge = true;
      auto next = src.peek();
      if (!next) return bad;
      bridged = *next != json::Kind::Null;
      if (!src.skip()) return bad;
    } else if (k == "procStart") {
      if (seen_proc) return bad;
      seen_proc = true;
      auto next = src.peek();
      if (!next) return bad;
      if (*next == json::Kind::String) {
        auto s = src.read_string("a string");
        if (!s) return bad;
        proc_start.emplace(*s);
      } else if (!src.skip()) {
        return bad;
      }
    } else if (!src.skip()) {
      return bad;
    }
  }
  if (!src.end_object() || !src.finish()) return bad;
  if (!session_id || !status) return bad;
  bool idle = status->size() == 4;
  constexpr std::string_view kIdle = "idle";
  for (std::size_t i = 0; idle && i < 4; ++i) {
    const char c = (*status)[i];
    idle = (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) == kIdle[i];
  }
  return ClaudeRecord{std::move(*session_id), proc_start.value_or(std::string()), idle, bridged};
}

}  // namespace

RecordRead record_of(const fs::path& claude_home, std::uint32_t pid) {
  const auto path = claude_home / "sessions" / (std::to_string(pid) + ".json");
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(errno == ENOENT ? RecordTrouble::Missing : RecordTrouble::Unreadable);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kRecordCap))
    return std::unexpected(RecordTrouble::Unreadable);
  std::string text;
  if (!read_up_to(fd.get(), kRecordCap + 1, text) || text.size() > kRecordCap)
    return std::unexpected(RecordTrouble::Unreadable);
  return parse_record(text);
}

std::pair<RecordRead, NoteRead> read_both(const fs::path& claude_home, const fs::path& note_path, std::uint32_t pid,
                                          const std::function<WallTime()>& wall) {
  auto record = record_of(claude_home, pid);
  auto note = note::read(note_path, wall());
  if (!note && note.error() == NoteTrouble::Future) note = note::read(note_path, wall());
  return {std::move(record), std::move(note)};
}

}  // namespace ombrel_runner::auto_restart
