// Why the last restore of a saved session was refused, as the restorable
// list shows it beside the record: the message, an optional detail, and
// whether the user may restore it anyway.
#pragma once

#include <optional>
#include <string>

#include "runner/launch/resume_block.hpp"

namespace ombrel_runner::restore {

struct Refusal {
  std::string message;
  std::optional<std::string> detail;
  bool resume_anyway = false;

  // The refusal of a resume block, given the block's own refusal text. Only a
  // block of another environment carries a detail (the environment and the
  // instance record) and may be overridden.
  static Refusal from(const resume_guard::ResumeBlock& block, std::string message);

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

}  // namespace ombrel_runner::restore
