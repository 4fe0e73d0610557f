// Where a session's published figures come from: the agent's own files, its
// live report over the plugin link, or both merged.
#pragma once

#include <optional>
#include <string>

#include "connector/wire.hpp"
#include "runner/session/context_fill.hpp"

namespace ombrel_runner::sources {

// The last `state` line of a session's plugin link and the agent session id
// of the link that sent it.
struct KeptReport {
  const ombrel_connector::wire::State& state;
  std::string agent_session_id;
};

// The fill from the files merged with the report; the report counts only
// when it was sent under the same agent session id.
std::optional<context::Fill> context(const std::optional<context::Fill>& fill,
                                     const std::optional<KeptReport>& report,
                                     const std::optional<std::string>& agent_id);

}  // namespace ombrel_runner::sources
