/*
 * Decides whether this process may show notifications and carries the "sound" settings store. The
 * factories turn a missing root or store into an empty optional instead of an error, and
 * may_notify claims the lock lazily, on the first call that needs it.
 */
#include "client_core/attention_master.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/paths.hpp"
#include "proclock/proclock.hpp"

namespace ombrel_client_core::attention_master {

AttentionMaster AttentionMaster::create() {
  auto root = ombrel_config_common::paths::ombrel_dir();
  if (!root) {
    std::fputs(fmt::format("ombrel: cannot resolve the state root ({}) — sound is not arbitrated, so every window "
                           "will ring\n",
                           root.error().message)
                   .c_str(),
               stderr);
    return AttentionMaster(std::nullopt, std::nullopt);
  }
  return with_scope(*root);
}

AttentionMaster AttentionMaster::with_scope(const std::optional<std::filesystem::path>& root) {
  if (!root) return AttentionMaster(std::nullopt, std::nullopt);
  auto sound = ombrel_microstore::Store::open(*root, "sound");
  if (!sound) {
    std::fputs(fmt::format("ombrel: sound settings unavailable ({}) — the sound switch will not persist\n",
                           sound.error().message)
                   .c_str(),
               stderr);
    // The root is kept without the store, so the lock still arbitrates notifications.
    return AttentionMaster(*root, std::nullopt);
  }
  return AttentionMaster(*root, std::move(*sound));
}

// Written by hand because std::atomic cannot be moved; the flag's value is copied instead.
AttentionMaster::AttentionMaster(AttentionMaster&& other) noexcept
    : lock_base_(std::move(other.lock_base_)),
      sound_(std::move(other.sound_)),
      focus_lock_prefix_(std::move(other.focus_lock_prefix_)),
      claimed_(other.claimed_.load()) {}

bool AttentionMaster::may_notify() {
  if (!lock_base_ || claimed_.load()) return true;
  // A refusal is not remembered, so a later call can take the lock once its holder has exited.
  if (!ombrel_proclock::try_claim(*lock_base_, kLockName)) return false;
  claimed_.store(true);
  return true;
}

}  // namespace ombrel_client_core::attention_master
