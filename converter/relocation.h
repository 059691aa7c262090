// Moves the continuous-recording action of the user tree, with its rule and
// the rule's condition files, into the system tree.
#pragma once

#include <glib.h>
#include <string_view>

class cueplan_tree;
class upgrade_journal;
struct tree_dir;

inline constexpr const char CONTINUOUS_RECORDING_TEMPLATE_ID[] =
    "com.trelvo.action.recording.continuous.local_storage";

// Relocates at most one continuous recording; the directories are paths
// below TREE, and messages are its only report. Files are moved, never
// overwritten: a taken number gives way to the next free one, and the moved
// rule is rewritten to the new numbers. JOURNAL, when given, records each
// destination before the move that creates it.
void move_continuous_recordings(const cueplan_tree &tree, std::string_view scan_dir,
                                std::string_view configuration_dir, std::string_view rules_dir,
                                std::string_view system_configuration_dir,
                                std::string_view system_rules_dir,
                                upgrade_journal *journal = nullptr);

// Rewrites KEY of GROUP in key file NAME of DIR to VALUE ("%d"), keeping the
// file's mode and owner. Comments of the file are not kept.
gboolean set_key_file_integer(tree_dir *dir, const gchar *name, const gchar *group,
                              const gchar *key, gint value);
