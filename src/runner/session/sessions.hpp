// The sessions map the runner's connections and tasks share.
#pragma once

#include <memory>
#include <unordered_map>

#include "common/async/mutex.hpp"
#include "runner/session/handle.hpp"

namespace ombrel_runner::session {

// Session id to handle, behind one asynchronous mutex: every lookup, listing
// and publication takes it exclusively and briefly.
struct Sessions {
  ombrel_config_common::async::AsyncMutex mutex;
  std::unordered_map<SessionId, SessionHandle> map;
};

std::shared_ptr<Sessions> new_sessions();

}  // namespace ombrel_runner::session
