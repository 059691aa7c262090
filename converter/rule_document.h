// Carries one rule file into the version 1 rules directory: condition
// documents gain explicit topic name spaces and shifted manual-trigger ports,
// every other rule file is copied unchanged.
#pragma once

#include <glib.h>
#include <string>

#include "xmlnode.h"

// Entry NAME of SOURCE_DIR into TARGET_DIR (nullptr when it could not be
// opened); TARGET_PATH is what messages show of the new file. False when
// the upgraded file could not be stored; a file that cannot be read or
// upgraded is reported and left out.
struct tree_dir;
bool upgrade_rule_document(tree_dir *source_dir, const gchar *name, tree_dir *target_dir,
                           const std::string &target_path);

// Visitor of xmlnode_iterate_depth; NAME_SPACES_OK (a gboolean *, or NULL) is
// cleared when a keyvalue lacks the attribute its name space depends on.
void add_name_space(xmlnode *node, gpointer name_spaces_ok);

gboolean is_virtual_port_expression(xmlnode *root);
void increment_virtual_port(xmlnode *root);
