// File change stamps: a short text that changes whenever a file's size or
// modification time changes, so a watcher can tell cheaply whether a file
// it read before was rewritten. Callers keep the last stamp and compare.
#pragma once

#include <string>

namespace ombrel_runner::fs_stamp {

// "{size}:{mtime in whole ms since the epoch}", links followed; the empty
// text when the path cannot be looked at. A time before the epoch counts
// as 0.
std::string stamp(const std::string& path);

}  // namespace ombrel_runner::fs_stamp
