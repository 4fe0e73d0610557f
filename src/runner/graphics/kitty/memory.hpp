// The pictures kept for every session, so that a view attaching later can be
// sent the graphics sequences its screen copy cannot hold.
//
// One process-wide memory (`memory()`), one mutex, one queue of entries in
// keeping order; limits per session (16 pictures, 8 MiB) and in all (64 MiB)
// push out the session's own oldest first, then the oldest of anyone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/uuid.hpp"
#include "runner/graphics/kitty/limits.hpp"

namespace ombrel_runner::kitty {

using SessionId = ombrel_config_common::Uuid;

// One change to the pictures kept for a session.
struct Keep {
  std::string sequences;
  std::uint32_t id = 0;
  friend bool operator==(const Keep&, const Keep&) = default;
};
struct Forget {
  std::uint32_t id = 0;
  friend bool operator==(const Forget&, const Forget&) = default;
};
struct ForgetAll {
  friend bool operator==(const ForgetAll&, const ForgetAll&) = default;
};
// Stands for the outcome of file read number `index` of the same chunk until
// the graphics step replaces it.
struct FromRead {
  std::size_t index = 0;
  friend bool operator==(const FromRead&, const FromRead&) = default;
};
using ImageAction = std::variant<Keep, Forget, ForgetAll, FromRead>;

class ImageMemory {
 public:
  explicit ImageMemory(PictureLimits limits = kPictureLimits) : limits_(limits) {}

  void keep(const SessionId& session, std::uint32_t id, std::string sequences);
  void forget(const SessionId& session, std::uint32_t id);
  void forget_all(const SessionId& session);
  void apply(const SessionId& session, std::vector<ImageAction> actions);
  // Copies of the session's kept sequences, oldest first.
  std::vector<std::string> replay(const SessionId& session) const;

  // For tests and diagnostics: the ids kept for a session, oldest first, and
  // the bytes kept in all.
  std::vector<std::uint32_t> ids(const SessionId& session) const;
  std::uint64_t total() const;

 private:
  struct Entry {
    SessionId session;
    std::string sequences;
    std::uint32_t id = 0;
  };
  void forget_locked(const SessionId& session, std::uint32_t id);
  void forget_all_locked(const SessionId& session);
  void keep_locked(const SessionId& session, std::uint32_t id, std::string sequences);

  PictureLimits limits_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t total_ = 0;
};

// The process-wide memory, made empty at its first use.
ImageMemory& memory();

}  // namespace ombrel_runner::kitty
