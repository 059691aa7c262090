// Rewrites storage status conditions into storage disruption properties.
#pragma once

#include <glib.h>

void upgrade_storage_events(const gchar *rules_dir);

// One condition file NAME of RULES_DIR: a property condition (IS_PROPERTY) is
// rewritten in place; an event condition becomes a new property condition of
// its rule, whose key file is changed to match.
void upgrade_storage_event_file(const gchar *rules_dir, const gchar *name, gboolean is_property);

// Lets the caller make the replacement of an event condition survive a power
// cut: RECORD_EVENT runs once the new property document is written and before
// the rule key file loses its event key, SYNC once both are written and
// before the event condition file is removed. Any of them may be NULL; so may
// JOURNAL, which restores the default of recording nothing. The documents and
// key files are flushed to disk one by one in any case.
// REMOVE_IF_STALE is asked about every name the listing of a rules directory
// passes over (DIR_FD is that directory, or -1 when only DIRECTORY could be
// opened by name): it returns TRUE when it removed the name as a leftover of an
// interrupted write, which is then not upgraded. The listing is the one that
// every boot makes anyway; a second one for the leftovers costs as much again.
struct storage_upgrade_journal {
  void (*record_event)(const gchar *event_path, const gchar *rule_key_file);
  void (*sync)(void);
  gboolean (*remove_if_stale)(const gchar *directory, int dir_fd, const gchar *name);
};

void upgrade_storage_events_set_journal(const storage_upgrade_journal *journal);
