// What the driver and the conversion passes ask of a directory's regular
// files.
#pragma once

#include <glib.h>
#include <string_view>

class cueplan_tree;
struct tree_dir;

// True when RELATIVE cannot be opened or holds no regular file (a symbolic
// link in the tree to one counts): other entries must never make the
// conversion due again.
gboolean directory_is_empty(const cueplan_tree &tree, std::string_view relative);

// Removes every regular file (or link in the tree to one) in the rest of
// DIR's listing. False when one could not be removed.
bool remove_files_in_directory(tree_dir *dir);
