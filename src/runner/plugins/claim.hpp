// The plugin copies claim: what this process may do with the copies folder
// ("plugins" in the state root) that several runners on one state root
// share.
//
//   owner    this process holds the lock "plugin-copies": it writes,
//            replaces and tidies copies
//   reader   another process is owner and this one holds one of eight
//            reader locks "plugin-copies-reader-0" … "-7": it uses the
//            copies that exist
//   refused  the folder is a symbolic link, or the owner lock and all eight
//            reader locks are held elsewhere: no plugin is handed over
//
// The locks are process locks under the copies folder (`locks/<name>.lock`)
// and stay held until the process ends. The answer is computed once, the
// first time it is asked for, and then kept: later questions touch no file.
//
// A lock that fails for another reason than being held elsewhere (a folder
// that cannot be written, say) still makes this process owner, so that its
// sessions get their plugins; but such an owner never tidies the copies at
// start, because it cannot know whether another runner uses them.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel_runner::plugins {

inline constexpr std::string_view kOwnerLock = "plugin-copies";
inline constexpr int kReaderSlots = 8;
inline constexpr std::string_view kClaimTarget = "ombrel_runner::plugins";

// "plugin-copies-reader-<slot>"
std::string reader_lock(int slot);

struct ClaimOwner {
  bool lock_failed = false;  // owner by default after a lock error
  friend bool operator==(const ClaimOwner&, const ClaimOwner&) = default;
};
struct ClaimReader {
  int slot = 0;
  friend bool operator==(const ClaimReader&, const ClaimReader&) = default;
};
struct ClaimRefused {
  bool link = false;  // the folder is a symbolic link
  friend bool operator==(const ClaimRefused&, const ClaimRefused&) = default;
};
using Claim = std::variant<ClaimOwner, ClaimReader, ClaimRefused>;

// Computes the claim now, taking the locks it wins. Logs a link folder and
// a failed owner lock.
Claim claim_copies(const std::filesystem::path& copies_dir);

// The claim of one plugin manager: computed on first use, then kept.
class CopiesClaim {
 public:
  explicit CopiesClaim(std::filesystem::path copies_dir) : dir_(std::move(copies_dir)) {}

  // Concurrent first callers wait for one computation.
  const Claim& get();
  const std::filesystem::path& dir() const { return dir_; }

  // Whether the copies may be tidied at start: only by an owner whose lock
  // was really taken, and only while no other runner holds a reader lock
  // (then logged: they are tidied at a later start).
  bool may_tidy();
  // Whether sessions may be given plugins at all.
  bool hands_over() { return !std::holds_alternative<ClaimRefused>(get()); }
  // Why a refused runner's sessions get no plugins.
  std::string refusal() const;

 private:
  std::filesystem::path dir_;
  std::once_flag once_;
  std::optional<Claim> claim_;
};

}  // namespace ombrel_runner::plugins
