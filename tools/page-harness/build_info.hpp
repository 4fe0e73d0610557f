// What the harness knows of its build: the source tree it was built from and
// the build's version description. Both live in a small generated source of
// the build folder, so that the harness's own files carry no absolute path
// or commit name and a build in a fresh clone finds them in the compiler
// cache.
#pragma once

namespace page_harness {

// The source tree the harness was built from (its resources/ is the default
// of --resources).
const char* source_dir();

// The build's version description (git describe), or "unknown".
const char* build_version();

}  // namespace page_harness
