// A plugin copies claim as the tests compare it: "owner",
// "owner-after-error", "reader<slot>", "refused" or "refused-link". Shared by
// the claim tests and the runner-claim-probe helper that reports its claim.
#pragma once

#include <string>
#include <variant>

#include "runner/plugins/claim.hpp"

namespace ombrel_runner::test {

inline std::string claim_text(const plugins::Claim& c) {
  if (const auto* o = std::get_if<plugins::ClaimOwner>(&c)) return o->lock_failed ? "owner-after-error" : "owner";
  if (const auto* r = std::get_if<plugins::ClaimReader>(&c)) return "reader" + std::to_string(r->slot);
  return std::get<plugins::ClaimRefused>(c).link ? "refused-link" : "refused";
}

}  // namespace ombrel_runner::test
