/*
 * Appends the debug form of a resume block to a string, choosing the fields by kind.
 */
#include "runner/launch/resume_block.hpp"

namespace ombrel_config_common::debug {

void Debug<ombrel_runner::resume_guard::ResumeBlock>::write(std::string& out, const ombrel_runner::resume_guard::ResumeBlock& b) {
  using Kind = ombrel_runner::resume_guard::ResumeBlock::Kind;
  // Only the fields that a kind fills are written: an External block shows pid and name, and
  // leaves out domain, record and lingering, which hold just their initial values.
  switch (b.kind) {
    case Kind::Owned:
      out += "Owned";
      break;
    case Kind::External:
      Record(out, "External").field("pid", b.pid).field("name", b.name).finish();
      break;
    case Kind::Running:
      Record(out, "Running").field("pid", b.pid).finish();
      break;
    case Kind::Elsewhere:
      Record(out, "Elsewhere")
          .field("domain", b.domain)
          .field("name", b.name)
          .field("record", b.record)
          .field("lingering", b.lingering)
          .finish();
      break;
  }
}

}  // namespace ombrel_config_common::debug
