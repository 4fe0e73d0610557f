/*
 * Builds the sender's report: TooLong formats `over`, while Other returns its text as is.
 */
#include "runner/bus/deliver/not_handed.hpp"

namespace ombrel_runner::bus::deliver {

std::string NotHanded::message() const {
  if (kind == Kind::TooLong)
    return fmt::format("too long for a codex session on Windows: shorten it by at least {} characters", over);
  return text;
}

}  // namespace ombrel_runner::bus::deliver
