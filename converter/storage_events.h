// Rewrites storage status conditions into storage disruption properties.
#pragma once

#include <glib.h>

class upgrade_journal;

// JOURNAL, when given, records each event condition before its rule key file
// changes and syncs before the event file goes, so that a power cut in
// between ends like an uninterrupted run. The documents and rule key files
// are put on disk one by one in any case.
void upgrade_storage_events(const gchar *rules_dir, upgrade_journal *journal = nullptr);

// One condition file NAME of RULES_DIR: a property condition (IS_PROPERTY) is
// rewritten in place; an event condition becomes a new property condition of
// its rule, whose key file is changed to match.
void upgrade_storage_event_file(const gchar *rules_dir, const gchar *name, gboolean is_property,
                                upgrade_journal *journal = nullptr);
