/*
 * Remembers which file each picture of a session came from and opens that picture on request, by
 * digest. note() fills a bounded registry, and open_picture_source looks the digest up there,
 * checks the file again, copies the checked bytes to a private folder and starts the opener on the
 * copy. The registry, the rate guard and the one-permit semaphore are process-wide. Blocking steps
 * are handed to kitty::run_until with a deadline, and a failure at any step gives false.
 */
#include "runner/graphics/picture_source.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>


#include "common/crypto.hpp"
#include "common/paths.hpp"
#include "common/posix.hpp"
#include "common/private_write.hpp"
#include "platform/opener.hpp"
#include "runner/graphics/kitty/file_read.hpp"

namespace ombrel_runner::picture_source {
namespace asio = boost::asio;
using kitty::Clock;
using kitty::since;

namespace {

constexpr std::size_t kOpensPerWindow = 5;
constexpr std::chrono::seconds kOpenWindow{10};
constexpr std::chrono::seconds kOpenWait{2};
constexpr std::chrono::milliseconds kPollEvery{50};
// Shorter than kOpenWait, so on_screen can settle on an answer before the wait for it runs out.
constexpr std::chrono::milliseconds kPollFor{1500};

bool accepted_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".png", has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == "png" || ext == "jpg" || ext == "gif" || ext == "jpeg" || ext == "webp";
}

// The extension of the picture format the content begins with, or none.
std::optional<std::string_view> picture_format(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (b.starts_with("\xff\xd8\xff")) return "jpg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  // Bytes 4 to 7 lie between the two marks and are not compared; the length test keeps substr
  // within the content.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

constexpr std::string_view kCopiesFolder = "opened-pictures";
constexpr std::chrono::hours kCopiesKept{1};

// Judges age by modification time. Each entry has its own error code, so one that cannot be
// examined or removed does not end the walk, while a folder that cannot be listed simply ends the
// loop.
void remove_old_copies(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    const auto when = it->last_write_time(e2);
    if (!e2 && now - when > kCopiesKept) std::filesystem::remove(it->path(), e2);
  }
}

// Sleeps, resuming after a signal, for the whole duration.
void sleep_for(std::chrono::milliseconds d) {
  // 1500 ms splits into 1 s and 500,000,000 ns. nanosleep writes the unslept rest back into the
  // same variable, so a retry sleeps only what is left.
  struct timespec left{d.count() / 1000, static_cast<long>(d.count() % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Keeps entries_ in the order of noting, with the newest at the back, so both size limits drop the
// oldest first.
void Sources::note(const SessionId& session, const std::vector<kitty::SourceNote>& notes, Instant now) {
  if (notes.empty()) return;
  std::lock_guard lock(mutex_);
  for (const auto& n : notes) {
    // Noting the same digest again replaces its path and time and moves it to the back, so a
    // session has one entry per digest.
    std::erase_if(entries_, [&](const Entry& e) { return e.session == session && e.digest == n.digest; });
    entries_.push_back(Entry{now, session, n.digest, n.path});
  }
  auto of_session = static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.session == session; }));
  while (of_session > kMostPerSession) {
    // The count is above zero here, so find_if always finds an entry to erase.
    entries_.erase(std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.session == session; }));
    --of_session;
  }
  while (entries_.size() > kMost) entries_.pop_front();
  std::erase_if(entries_, [&](const Entry& e) { return since(e.noted, now) > kValid; });
}

// Tests the age itself, because expired entries stay in the deque until a later non-empty note()
// removes them.
std::optional<std::string> Sources::find(const SessionId& session, const Digest& digest, Instant now) const {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->session == session && it->digest == digest && since(it->noted, now) <= kValid) return it->path;
  return std::nullopt;
}

void Sources::forget_all(const SessionId& session) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.session == session; });
}

std::size_t Sources::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Sources& sources() {
  // Never destroyed, so it stays usable by threads still running while the process exits.
  static auto* instance = new Sources;
  return *instance;
}

// A sliding window that records granted opens only. After opens at 0, 1, 2, 3 and 4 s, a request
// at 9 s is refused and leaves no trace; at 10 s the first has aged out and the request is
// granted.
bool Opens::take(Instant now) {
  std::lock_guard lock(mutex_);
  while (!opened_.empty() && now >= opened_.front() && now - opened_.front() >= kOpenWindow) opened_.pop_front();
  if (opened_.size() >= kOpensPerWindow) return false;
  opened_.push_back(now);
  return true;
}

void Opens::clear() {
  std::lock_guard lock(mutex_);
  opened_.clear();
}

Opens& opens() {
  static auto* instance = new Opens;
  return *instance;
}

ombrel_config_common::async::Semaphore& opening() {
  static auto* semaphore = new ombrel_config_common::async::Semaphore(1);
  return *semaphore;
}

std::optional<Digest> parse_sha256(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = ombrel_config_common::hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Digest d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

// Goes from path tests to content tests, so a file with the wrong name or place is never opened.
// Every later step uses the resolved path, which is also the one returned.
std::optional<Verified> verified(const std::string& path, const Digest& digest, std::uint64_t limit) {
  auto resolved = kitty::resolve_links(path);
  if (!resolved || resolved->empty() || resolved->front() != '/') return std::nullopt;
  const std::string name = std::filesystem::path(*resolved).filename().string();
  if (name.empty() || name == "." || name == ".." || !accepted_extension(name)) return std::nullopt;
  if (!kitty::readable_place(*resolved)) return std::nullopt;
  auto file = kitty::open_regular(*resolved);
  if (!file) return std::nullopt;
  // Asks the open descriptor rather than the path, so the size belongs to the very file that is
  // read below.
  struct stat st{};
  if (::fstat(file->fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;

  std::string content(limit + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t r = ::read(file->fd(), content.data() + got, content.size() - got);
    if (r < 0) {
      // An interrupted read has moved nothing, so it is repeated; a short read only advances got,
      // and zero means the end of the file.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  content.resize(got);
  file = kitty::OpenFile();
  // The format comes from the content and need not match the name: PNG bytes in a file named .jpg
  // pass and get the extension png.
  const auto format = picture_format(content);
  if (!format) return std::nullopt;
  if (ombrel_config_common::sha256(content) != digest) return std::nullopt;
  return Verified{std::move(*resolved), std::move(content), *format};
}

std::optional<std::string> checked(const std::string& path, const Digest& digest, std::uint64_t limit) {
  auto v = verified(path, digest, limit);
  if (!v) return std::nullopt;
  return std::move(v->path);
}

std::optional<std::filesystem::path> keep_copy(const Digest& digest, const Verified& picture) {
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) return std::nullopt;
  const auto folder = *root / kCopiesFolder;
  ::mkdir(folder.c_str(), 0700);
  // Decides whether the folder is usable, whatever mkdir returned, since it normally exists
  // already. lstat does not follow a symbolic link, so a link in the folder's place is refused.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  remove_old_copies(folder);
  // Named by digest, so opening the same picture again writes to the same name rather than adding
  // a file.
  const auto copy = folder / (ombrel_config_common::hex_encode(digest) + "." + std::string(picture.ext));
  if (!ombrel_config_common::paths::write_secure_atomic(copy, picture.content)) return std::nullopt;
  return copy;
}

// An opener that exits within the polling time is judged by its exit status; one still running
// after it counts as success.
bool on_screen(const std::string& path) {
  auto pid = ombrel_platform::start_opener(path);
  if (!pid) return false;
  const auto until = Clock::now() + kPollFor;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= until) break;
    sleep_for(kPollEvery);
  }
  // Still running: someone must reap it when it ends.
  try {
    // The thread outlives this call, so it takes its own copy of the process id.
    std::thread([child = *pid] { ombrel_config_common::posix::wait_child(child); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

asio::awaitable<bool> open_picture_source(SessionId session, std::string digest_text) {
  const auto digest = parse_sha256(digest_text);
  if (!digest) co_return false;
  const auto path = sources().find(session, *digest, Clock::now());
  if (!path) co_return false;
  // Does not wait: a request that arrives while another is in progress is refused at once. The
  // permit lasts until this coroutine ends.
  auto permit = opening().try_acquire();
  if (!permit) co_return false;

  // One deadline covers both the wait for a read permit and the check, so a slow permit leaves
  // less time for reading.
  const auto deadline = Clock::now() + kOpenWait;
  auto read_permit = co_await kitty::reads().acquire_until(deadline);
  if (!read_permit) co_return false;
  auto check = [held = std::move(*read_permit), path = *path, digest = *digest]() mutable {
    // Moved into the job's own body, so the read permit is given back when the check returns; this
    // move is why the lambda is mutable.
    auto permit_for_the_check = std::move(held);
    return verified(path, digest, kitty::kPictureLimits.largest_file());
  };
  auto good = co_await kitty::run_until(std::move(check), deadline);
  // The outer optional is empty when run_until gave no result, the inner one when the file failed
  // the check.
  if (!good || !*good) co_return false;
  // Counted only after the check has passed, so requests for missing or changed files do not use
  // up the window.
  if (!opens().take(Clock::now())) co_return false;

  // Named rather than a temporary: g++ 12 destroys temporaries of a co_await
  // expression twice when they hold strings.
  auto open = [picture = std::move(**good), digest = *digest] {
    const auto copy = keep_copy(digest, picture);
    return copy && on_screen(copy->string());
  };
  // Starts a new 2 s wait. Polling may take 1.5 s of it, which leaves about half a second for
  // writing the copy.
  auto shown = co_await kitty::run_until(std::move(open), Clock::now() + kOpenWait);
  co_return shown.value_or(false);
}

}  // namespace ombrel_runner::picture_source
