/*
 * Settles which part this process plays for a shared copies folder: it tries the owner lock first,
 * then the reader locks in order. CopiesClaim keeps the answer behind a once flag, and may_tidy
 * and hands_over both go through get, so whichever is asked first does the locking.
 */
#include "runner/plugins/claim.hpp"

#include <system_error>

#include <fmt/format.h>

#include "proclock/proclock.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::plugins {

namespace fs = std::filesystem;

std::string reader_lock(int slot) { return fmt::format("{}-reader-{}", kOwnerLock, slot); }

Claim claim_copies(const fs::path& dir) {
  std::error_code ec;
  // Comes before the folder is made and before a lock is tried, so that neither is done through a
  // link.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) {
    log::warn(kClaimTarget, "the plugin copies' folder is a link; no plugin is handed over", {{"link", dir}});
    return ClaimRefused{true};
  }
  // A folder that cannot be made shows up in the locks below.
  fs::create_directories(dir, ec);

  auto owner = ombrel_proclock::attempt(dir, kOwnerLock);
  if (!owner) {
    log::warn(kClaimTarget, "the plugin copies' lock cannot be taken; this runner keeps them but does not tidy them",
              {{"path", dir}, {"error", owner.error().message()}});
    return ClaimOwner{true};
  }
  if (std::holds_alternative<ombrel_proclock::Claimed>(*owner)) return ClaimOwner{false};

  // The lowest free slot wins: with slots 0 and 1 held elsewhere the answer is ClaimReader{2}.
  for (int slot = 0; slot < kReaderSlots; ++slot) {
    if (ombrel_proclock::try_claim(dir, reader_lock(slot))) return ClaimReader{slot};
  }
  return ClaimRefused{false};
}

const Claim& CopiesClaim::get() {
  // If the computation throws, the flag stays unset and the next caller tries again.
  std::call_once(once_, [this] { claim_ = claim_copies(dir_); });
  return *claim_;
}

bool CopiesClaim::may_tidy() {
  const auto* owner = std::get_if<ClaimOwner>(&get());
  if (!owner || owner->lock_failed) return false;
  for (int slot = 0; slot < kReaderSlots; ++slot) {
    if (ombrel_proclock::is_claimed(dir_, reader_lock(slot))) {
      log::info(kClaimTarget, "another runner reads the plugin copies; they are tidied at a later start");
      return false;
    }
  }
  return true;
}

std::string CopiesClaim::refusal() const {
  return fmt::format("more runners share {} than can take turns", dir_.string());
}

}  // namespace ombrel_runner::plugins
