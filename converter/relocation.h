// Moves the continuous-recording action of the user tree, with its rule and
// the rule's condition files, into the system tree.
#pragma once

#include <glib.h>

class upgrade_journal;

inline constexpr const char CONTINUOUS_RECORDING_TEMPLATE_ID[] =
    "com.trelvo.action.recording.continuous.local_storage";

// Relocates at most one continuous recording; messages are its only report.
// Files are moved, never overwritten: a taken number gives way to the next
// free one, and the moved rule is rewritten to the new numbers. JOURNAL, when
// given, records each destination before the move that creates it.
void move_continuous_recordings(const gchar *scan_dir, const gchar *configuration_dir,
                                const gchar *rules_dir, const gchar *system_configuration_dir,
                                const gchar *system_rules_dir, upgrade_journal *journal = nullptr);

// Rewrites KEY of GROUP in the key file at PATH to VALUE ("%d"), keeping the
// file's mode and owner. Comments of the file are not kept.
gboolean set_key_file_integer(const gchar *path, const gchar *group, const gchar *key,
                              gint value);
