// Picture sources: the files a session's pictures were read from, noted by
// digest so the user can later ask to open the file itself. A request names
// the session and the SHA-256 digest (never a path); the file is opened only
// while its content still has that digest.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.hpp"
#include "runner/graphics/kitty/filter.hpp"
#include "runner/graphics/kitty/limits.hpp"

namespace ombrel_runner::picture_source {

using kitty::Instant;
using kitty::SessionId;
using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kNotOpened = "picture source not opened";

class Sources {
 public:
  static constexpr std::size_t kMost = 256;
  static constexpr std::size_t kMostPerSession = 64;
  static constexpr std::chrono::seconds kValid{3600};

  void note(const SessionId& session, const std::vector<kitty::SourceNote>& notes, Instant now);
  std::optional<std::string> find(const SessionId& session, const Digest& digest, Instant now) const;
  void forget_all(const SessionId& session);
  std::size_t size() const;

 private:
  struct Entry {
    Instant noted;
    SessionId session;
    Digest digest;
    std::string path;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

// The process-wide registry.
Sources& sources();

// The open-rate guard: at most 5 opens within 10 seconds.
class Opens {
 public:
  bool take(Instant now);
  // Forgets every open counted so far (a fresh start).
  void clear();

 private:
  std::mutex mutex_;
  std::deque<Instant> opened_;
};
Opens& opens();

// One open at a time.
ombrel_config_common::async::Semaphore& opening();

// 32 bytes from exactly 64 hex digits of either case.
std::optional<Digest> parse_sha256(std::string_view text);

// A picture file that passed the check: its resolved path, the bytes that
// were checked, and the extension of the format its content has.
struct Verified {
  std::string path;
  std::string content;
  std::string_view ext;  // "png", "jpg", "gif" or "webp"
};

// The file when it is still an accepted picture (by extension and by
// content) of at most `limit` bytes with the expected digest. Blocks.
std::optional<Verified> verified(const std::string& path, const Digest& digest, std::uint64_t limit);
// The resolved path of `verified`.
std::optional<std::string> checked(const std::string& path, const Digest& digest, std::uint64_t limit);

// What the viewer is given is a copy of the checked bytes, not the noted
// file, which could change between the check and the viewer reading it:
// `<digest hex>.<ext>`, mode 0600, in the folder "opened-pictures" (0700)
// of the state root. Copies older than an hour are removed on the way.
// Blocks.
std::optional<std::filesystem::path> keep_copy(const Digest& digest, const Verified& picture);

// Starts the opener on the path; true when it started and, as far as 1.5 s
// of polling tells, succeeded. Blocks.
bool on_screen(const std::string& path);

// The open sequence of one open_picture_source request: true when the
// picture was opened (its verified copy handed to the viewer); otherwise the
// reply is kNotOpened.
boost::asio::awaitable<bool> open_picture_source(SessionId session, std::string digest_text);

}  // namespace ombrel_runner::picture_source
