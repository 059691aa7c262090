// The converter's run from start to exit, and its small directory helpers.
#pragma once

#include <glib.h>

// True when PATH cannot be opened or holds no regular file (a symbolic link
// to one counts): other entries must never make the conversion due again.
gboolean directory_is_empty(const gchar *path);

// Removes every regular file (or link to one) directly in PATH.
void remove_files_in_directory(const gchar *path);

// The three conversion passes of the tree "user" or "legacy".
void convert_configuration_tree(const gchar *tree);

int cueplan_upgrade_main(void);
