// Cutting one permission rule out of Claude Code's settings text with every
// other byte left as it was: the rule's string literal and one comma (with
// the white space after it) go, nothing else. Only an occurrence inside the
// "/permissions/allow" array counts: each candidate cut must parse into the
// document with exactly that element removed.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace ombrel_runner::agent_message {

struct NothingToChange {
  friend bool operator==(const NothingToChange&, const NothingToChange&) = default;
};
struct NewText {
  std::string text;
  friend bool operator==(const NewText&, const NewText&) = default;
};
struct NotCut {
  std::string why;  // "settings.json is not JSON" or "the rule is not at a spot that can be cut out"
  friend bool operator==(const NotCut&, const NotCut&) = default;
};
using Cut = std::variant<NothingToChange, NewText, NotCut>;

Cut without_allow_rule(std::string_view text, std::string_view rule);

}  // namespace ombrel_runner::agent_message
