/*
 * Turns a refusal into the text the header's formatter prints, reading for each kind only the
 * fields its factory fills, so TooOld made with of() would read "Claude Code 0.0.0 is older than
 * 0.0.0".
 */
#include "runner/plugins/gate/not_passed.hpp"

namespace ombrel_runner::plugins::gate {

std::string NotPassed::message() const {
  switch (kind) {
    case Kind::NotClaude: return "the session type does not say agent = \"claude\"";
    case Kind::NoConnections: return "this runner takes no plugin connections (Free)";
    case Kind::TurnedOff: return "turned off in the runner's settings";
    case Kind::NoVersion: return "`claude --version` gave no version";
    case Kind::TooOld: return fmt::format("Claude Code {} is older than {}", found, needed);
    case Kind::Unreadable: return fmt::format("{} exists and cannot be read", path.native());
    case Kind::NotJson: return fmt::format("{} is no JSON and names the plugin", path.native());
    case Kind::NameTaken: return fmt::format("a plugin named {} is already installed", text);
    case Kind::Forbidden: return fmt::format("the organisation forbids it ({})", text);
    case Kind::Other: return text;
  }
  // The switch has no default, so this empty text is reached only by a value outside the
  // enumerators.
  return {};
}

}  // namespace ombrel_runner::plugins::gate
