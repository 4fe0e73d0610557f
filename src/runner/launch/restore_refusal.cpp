/*
 * Turns a resume block into the refusal stored with a saved session.
 */
#include "runner/launch/restore_refusal.hpp"

#include <fmt/format.h>

namespace ombrel_runner::restore {

Refusal Refusal::from(const resume_guard::ResumeBlock& block, std::string message) {
  Refusal r{std::move(message), std::nullopt, false};
  if (block.kind == resume_guard::ResumeBlock::Kind::Elsewhere) {
    // The same wording as resume_guard::elsewhere_detail; a change to one has to be made in both.
    r.detail = fmt::format(
        "environment: {}; record: {} — if nothing runs there any more, that file is a leftover of a process that died",
        block.domain, block.record);
    r.resume_anyway = true;
  }
  return r;
}

}  // namespace ombrel_runner::restore
