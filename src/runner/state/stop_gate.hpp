// The runner's stop gate: starts of sessions are counted while they run, and
// none begins once the runner is stopping, so the quit path can wait until
// every start under way has finished.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace ombrel_runner::state {

namespace detail {
struct GateRecord {
  std::mutex mutex;
  bool stopping = false;
  std::size_t starts = 0;
  // The runner's being-updated mark.
  mutable std::shared_mutex updating_lock;
  bool updating = false;
};
}  // namespace detail

// One counted start. Ending it (its destruction) subtracts one; nothing is
// woken, the quit path polls the count.
class Starting {
 public:
  Starting(Starting&& other) noexcept : record_(std::move(other.record_)) {}
  Starting& operator=(Starting&&) = delete;
  Starting(const Starting&) = delete;
  ~Starting();

  // Whether the runner began stopping since the guard was given.
  bool stopping() const;
  // The runner's being-updated mark, read under its read lock.
  bool updating() const;

 private:
  friend class StopGate;
  explicit Starting(std::shared_ptr<detail::GateRecord> record) : record_(std::move(record)) {}
  std::shared_ptr<detail::GateRecord> record_;
};

class StopGate {
 public:
  StopGate() : record_(std::make_shared<detail::GateRecord>()) {}

  // None when the runner is stopping; else one more start is counted.
  std::optional<Starting> begin_start();
  // The number of starts under way.
  std::size_t starting() const;
  // Marks the runner as stopping; later begin_start calls are refused.
  void stop();
  bool stopping() const;

  void set_updating(bool on);
  bool updating() const;

 private:
  std::shared_ptr<detail::GateRecord> record_;
};

}  // namespace ombrel_runner::state
