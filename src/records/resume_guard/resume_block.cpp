/*
 * Renders a ResumeBlock as debug text; the kind decides which fields are printed, and Owned prints
 * its bare name because it has no details to show here.
 */
#include "records/resume_guard/resume_block.hpp"

namespace ombrel_runner::debug {

void Debug<resume_guard::ResumeBlock>::write(std::string& out, const resume_guard::ResumeBlock& b) {
  using Kind = resume_guard::ResumeBlock::Kind;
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
      // Here the holder is told by domain, name and record, and no pid is printed.
      Record(out, "Elsewhere")
          .field("domain", b.domain)
          .field("name", b.name)
          .field("record", b.record)
          .field("lingering", b.lingering)
          .finish();
      break;
  }
}

}  // namespace ombrel_runner::debug
