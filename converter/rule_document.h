// Carries one rule file into the version 1 rules directory: condition
// documents gain explicit topic name spaces and shifted manual-trigger ports,
// every other rule file is copied unchanged.
#pragma once

#include <glib.h>

#include "xmlnode.h"

void upgrade_rule_document(const gchar *source_path, const gchar *target_path);

// The same for entry NAME of the pass's open directories (TARGET_DIR may be
// nullptr when the target could not be opened; the paths are for messages).
// False when the upgraded file could not be stored; a file that cannot be
// read or upgraded is reported and left out.
struct tree_dir;
bool upgrade_rule_document_at(tree_dir *source_dir, tree_dir *target_dir, const gchar *name,
                              const gchar *source_path, const gchar *target_path);

// Visitor of xmlnode_iterate_depth; NAME_SPACES_OK (a gboolean *, or NULL) is
// cleared when a keyvalue lacks the attribute its name space depends on.
void add_name_space(xmlnode *node, gpointer name_spaces_ok);

gboolean is_virtual_port_expression(xmlnode *root);
void increment_virtual_port(xmlnode *root);
