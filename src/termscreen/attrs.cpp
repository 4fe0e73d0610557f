/*
 * Writes the escape codes that take a terminal from one cell's attributes to another's, leaving
 * out what stays the same.
 */
#include "termscreen/attrs.hpp"

#include "termscreen/links.hpp"
#include "termscreen/term.hpp"

namespace termscreen::attrs {

void Attrs::write_escape_code_diff(const links::Links& links, std::string& out,
                                   const Attrs& prev) const {
  // This comes before the early return because same_look ignores links, and cells that differ only
  // in their link still need the change.
  links.write_change(out, prev.link, link);
  if (same_look(prev)) return;
  if (is_default_look()) {
    out += "\x1b[m";
    return;
  }
  term::Attrs sgr;
  if (!(fgcolor == prev.fgcolor)) sgr.fgcolor = fgcolor;
  if (!(bgcolor == prev.bgcolor)) sgr.bgcolor = bgcolor;
  if (intensity() != prev.intensity()) sgr.intensity = intensity();
  if (italic() != prev.italic()) sgr.italic = italic();
  if (underline() != prev.underline()) sgr.underline = underline();
  if (inverse() != prev.inverse()) sgr.inverse = inverse();
  sgr.write_buf(out);
}

}  // namespace termscreen::attrs
