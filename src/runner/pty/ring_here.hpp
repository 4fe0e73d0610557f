// Rings whose woken task may run on the ringing thread.
//
// A task waiting on a Doorbell is normally handed to its executor to run
// later, like any completion, which on a pool of threads usually means
// another thread wakes up for it. While a RingHere lives on a thread, a task
// woken by a ring made on that thread runs instead on this thread as soon as
// the ring has returned (when the RingHere ends at the latest), provided its
// executor allows it: this thread runs the task's context and its strand is
// free. Make one only around a ring after which the woken task may run at
// once: no lock held that the task takes, nothing half-changed that it reads.
#pragma once

#include <memory>
#include <vector>

namespace ombrel_runner {

class RingHere {
 public:
  RingHere();
  ~RingHere();
  RingHere(const RingHere&) = delete;
  RingHere& operator=(const RingHere&) = delete;

  // One step held back until the ring returned.
  struct Step {
    virtual ~Step() = default;
    virtual void run() = 0;
  };
  // The steps of the innermost RingHere of this thread; none outside one.
  static std::vector<std::unique_ptr<Step>>* current();

 private:
  std::vector<std::unique_ptr<Step>> steps_;
  std::vector<std::unique_ptr<Step>>* previous_;
};

}  // namespace ombrel_runner
