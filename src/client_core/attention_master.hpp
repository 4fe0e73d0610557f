// Which app process puts notifications on the desktop when several share one
// state root: the first to notify takes the process lock "attention-master"
// and keeps it until it exits; the others stay silent while it lives.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "microstore/store.hpp"

namespace ombrel_client_core::attention_master {

inline constexpr const char* kLockName = "attention-master";

class AttentionMaster {
 public:
  // Resolves the state root; without one notifications are not arbitrated.
  static AttentionMaster create();
  static AttentionMaster with_scope(const std::optional<std::filesystem::path>& root);

  AttentionMaster(AttentionMaster&& other) noexcept;

  const std::optional<std::filesystem::path>& lock_base() const noexcept { return lock_base_; }
  const std::optional<ombrel_microstore::Store>& sound() const noexcept { return sound_; }
  bool claimed() const noexcept { return claimed_.load(); }

  // True when this process may show a notification: it holds the lock (or
  // just took it), or there is no lock base. Once held, never tried again.
  bool may_notify();

 private:
  AttentionMaster(std::optional<std::filesystem::path> base, std::optional<ombrel_microstore::Store> sound)
      : lock_base_(std::move(base)), sound_(std::move(sound)) {}

  std::optional<std::filesystem::path> lock_base_;
  std::optional<ombrel_microstore::Store> sound_;
  // Never set in this system: the focus test over the "sound" slots is not built.
  std::optional<std::string> focus_lock_prefix_;
  std::atomic<bool> claimed_{false};
};

}  // namespace ombrel_client_core::attention_master
