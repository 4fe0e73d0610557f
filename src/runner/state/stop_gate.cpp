/*
 * Counts session starts and refuses new ones after stop(); the count and the stopping flag sit
 * under one mutex in a record that the gate shares with the guards it hands out, so a guard may
 * outlive the gate.
 */
#include "runner/state/stop_gate.hpp"

namespace ombrel_runner::state {

Starting::~Starting() {
  if (!record_) return;  // moved from
  std::lock_guard lock(record_->mutex);
  if (record_->starts > 0) --record_->starts;
}

bool Starting::stopping() const {
  std::lock_guard lock(record_->mutex);
  return record_->stopping;
}

bool Starting::updating() const {
  std::shared_lock lock(record_->updating_lock);
  return record_->updating;
}

std::optional<Starting> StopGate::begin_start() {
  std::lock_guard lock(record_->mutex);
  // Test and increment happen under one lock, so a start is either counted before stop() takes
  // effect or refused. A count of 0 seen after stop() is therefore final.
  if (record_->stopping) return std::nullopt;
  ++record_->starts;
  return Starting(record_);
}

std::size_t StopGate::starting() const {
  std::lock_guard lock(record_->mutex);
  return record_->starts;
}

void StopGate::stop() {
  std::lock_guard lock(record_->mutex);
  record_->stopping = true;
}

bool StopGate::stopping() const {
  std::lock_guard lock(record_->mutex);
  return record_->stopping;
}

void StopGate::set_updating(bool on) {
  std::unique_lock lock(record_->updating_lock);
  record_->updating = on;
}

bool StopGate::updating() const {
  std::shared_lock lock(record_->updating_lock);
  return record_->updating;
}

}  // namespace ombrel_runner::state
