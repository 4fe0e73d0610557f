#include "common/async/blocking_pool.hpp"

namespace ombrel_config_common::async {

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Without stop(), join() returns once the queued jobs have run.
  pool_.join();
}

}  // namespace ombrel_config_common::async
