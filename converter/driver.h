// The converter's run from start to exit.
#pragma once

#include <glib.h>

#include "conversion_pass.h"

class conversion_context;

// The three conversion passes of the tree "user" or "legacy"; OUTCOME, when
// given, gathers what they stored and purged.
void convert_configuration_tree(const conversion_context &context, const gchar *name,
                                conversion_outcome *outcome = nullptr);

// One run on the tree below ROOT_DIR ("/" on the device).
void cueplan_upgrade_run(const gchar *root_dir);

// The command line: none on a device; --root, --help and --version.
int cueplan_upgrade_main(int argc, char **argv);
