// Rewrites storage status conditions into storage disruption properties.
#pragma once

#include <glib.h>
#include <string_view>

class cueplan_tree;
class upgrade_journal;
struct tree_dir;

// The rules directory RULES_DIR below TREE. JOURNAL, when given, records each
// event condition before its rule key file changes and syncs before the
// event file goes, so that a power cut in between ends like an uninterrupted
// run. The documents and rule key files are put on disk one by one in any
// case.
void upgrade_storage_events(const cueplan_tree &tree, std::string_view rules_dir,
                            upgrade_journal *journal = nullptr);

// One condition file NAME of DIR: a property condition (IS_PROPERTY) is
// rewritten in place; an event condition becomes a new property condition of
// its rule, whose key file is changed to match. BUFFER, when given, takes
// the file's text.
void upgrade_storage_event_file(tree_dir *dir, const gchar *name, gboolean is_property,
                                upgrade_journal *journal = nullptr, GString *buffer = nullptr);
