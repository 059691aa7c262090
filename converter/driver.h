// The converter's run from start to exit.
#pragma once

#include <glib.h>
#include <string_view>

#include "conversion_pass.h"

class conversion_context;
class cueplan_tree;
struct tree_dir;

// True when RELATIVE cannot be opened or holds no regular file (a symbolic
// link in the tree to one counts): other entries must never make the
// conversion due again.
gboolean directory_is_empty(const cueplan_tree &tree, std::string_view relative);

// Removes every regular file (or link in the tree to one) in the rest of
// DIR's listing. False when one could not be removed.
bool remove_files_in_directory(tree_dir *dir);

// The three conversion passes of the tree "user" or "legacy"; OUTCOME, when
// given, gathers what they stored and purged.
void convert_configuration_tree(const conversion_context &context, const gchar *name,
                                conversion_outcome *outcome = nullptr);

// One run on the tree below ROOT_DIR ("/" on the device).
void cueplan_upgrade_run(const gchar *root_dir);

// The command line: none on a device; --root, --help and --version.
int cueplan_upgrade_main(int argc, char **argv);
