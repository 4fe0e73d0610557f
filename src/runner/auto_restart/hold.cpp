/*
 * Writes a Hold as debug text: its kind's name, wrapped around the detail for the three kinds that
 * carry one.
 */
#include "runner/auto_restart/hold.hpp"

namespace ombrel_config_common::debug {

void Debug<ombrel_runner::auto_restart::Hold>::write(std::string& out, const ombrel_runner::auto_restart::Hold& h) {
  using Kind = ombrel_runner::auto_restart::Hold::Kind;
  // The kind's number is the index, so kHoldNames must follow the enum's order.
  const auto name = ombrel_runner::auto_restart::kHoldNames[static_cast<std::size_t>(h.kind)];
  switch (h.kind) {
    case Kind::NoRecord:
      wrapped(out, name, h.record_trouble);
      break;
    case Kind::NoWord:
      wrapped(out, name, h.note_trouble);
      break;
    case Kind::Taken:
      wrapped(out, name, h.reasons);
      break;
    default:
      out += name;
  }
}

}  // namespace ombrel_config_common::debug
