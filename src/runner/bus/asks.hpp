// Questions to the user, the engine's side: taking a question out when the
// user answers it, putting it back when the answer cannot be carried out,
// letting a held-back message through or dropping it, and telling the asking
// session what became of its request. The `Bus` methods are declared in
// bus.hpp; what is here is the part that needs no bus.
//
// A question leaves the list before anything is carried out, so two answers
// to one question cannot both act: the second finds nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus {

// The reason a lapsed question to start or end a session gives its asker.
inline constexpr std::string_view kAskLapsed = "nobody answered it in 5 minutes";
inline constexpr std::string_view kNotAboutAMessage = "that question is not about a message";
inline constexpr std::string_view kProviderGoneSince =
    "the provider was removed or given a new credential since; its message is dropped";

// The notice to an asker: "approved: your request {id} {words} — {reason}"
// or the same beginning "not approved".
std::string ask_notice(const model::Ask& ask, bool approved, std::string_view reason);

}  // namespace ombrel_runner::bus
