// The agents' bus consent: what a session of each agent kind is given to
// reach the bus (shown to the user line by line), the short fingerprint of
// those lines that a stored consent carries, and which agent kinds count as
// connected now. A stored consent counts only while it is on and its scope
// equals the scope of what the agent is given now: when the lines change
// (the connector moved, say), the user must agree again.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runner/launch/agent_consent.hpp"

namespace ombrel_runner::consent {

// What an agent kind is given, as lines for people.
std::vector<std::string> passed(std::string_view kind, const std::optional<std::filesystem::path>& connector);
// "claude" and "codex" to their lines.
std::map<std::string, std::vector<std::string>> passed_all(const std::optional<std::filesystem::path>& connector);
// `scope`, `connected` and `told` are declared with the settings runtime
// that reads them (runner/launch/runner_settings.hpp) and defined here.
std::string scope(const std::vector<std::string>& lines);
std::set<std::string> connected(const AgentConsents& stored,
                                const std::map<std::string, std::vector<std::string>>& passed);
std::string told(std::string_view text);

}  // namespace ombrel_runner::consent
