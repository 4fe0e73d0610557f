// Folders of the file system reached without following links: opened
// through the descriptor of the folder holding them, with O_NOFOLLOW, and
// removed the same way, so a link planted in a tree (or a folder swapped
// for one) never leads a removal outside it.
#pragma once

#include "common/posix.hpp"

namespace ombrel_config_common::posix {

// Opens the folder `name` of the open folder `parent` (AT_FDCWD: relative to
// the working folder, or `name` absolute) for reading, never through a
// symbolic link: when `name` itself is a link the open fails. Interrupted
// opens are repeated. None (errno set) when it fails.
Fd open_folder_at(int parent, const char* name);

// Removes the entry `name` of the open folder `parent`: a folder with
// everything in it, anything else (a link included) as itself. Every step is
// taken relative to a folder opened with open_folder_at, so a link anywhere
// in the tree, or a folder swapped for one meanwhile, is removed as a link and
// never leads the removal outside the tree. Failures leave what could not be
// removed; true when `name` is gone (or was never there).
bool remove_all_at(int parent, const char* name);

}  // namespace ombrel_config_common::posix
