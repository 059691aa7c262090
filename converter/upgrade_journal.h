// Crash safety of a run: a small journal under /etc/cueplan that lets the next
// boot finish or undo whatever a power cut interrupted, so that it ends exactly
// as an uninterrupted run would have. The argument for the order of the syncs
// is given in upgrade_journal.cpp.
#pragma once

#include <glib.h>

// Undoes or completes what an interrupted run left (see the .cpp). Returns
// TRUE when that run had finished converting and was removing the old files:
// the caller must then complete the removal instead of converting again.
gboolean upgrade_journal_recover(void);

// Called after the conversion passes, before the relocation.
void upgrade_journal_begin_relocation(void);

// Called before a file is moved to DESTINATION in the system tree. Only a
// destination that does not exist yet is recorded, so an undo never removes a
// file this run did not create.
void upgrade_journal_record_move(const gchar *destination);

// Puts everything converted on stable storage, then records that the old files
// are being removed.
void upgrade_journal_begin_removal(void);

// Called before the rule key file of EVENT_PATH loses its event key: if the run
// stops before the event file is gone, the next one removes it.
void upgrade_journal_record_event(const gchar *event_path, const gchar *rule_key_file);

// Puts everything written so far on stable storage.
void upgrade_journal_sync(void);

// Removes the temporary files that an interrupted whole-file write leaves
// next to its target ("NAME.conf.XXXXXX", "NAME.xml.XXXXXX").
void upgrade_journal_remove_stale_temporaries(const gchar *directory);

// The same for one entry NAME of DIRECTORY, for a caller that lists the
// directory anyway: removes NAME when it is such a regular file and returns
// TRUE then. DIR_FD is DIRECTORY opened, or -1 to go by its path.
gboolean upgrade_journal_remove_if_stale(const gchar *directory, int dir_fd, const gchar *name);

// Ends the run: what it wrote is synced and the journal removed.
void upgrade_journal_finish(void);

// Creates DIRECTORY (its parents with mode 0755) so that it never appears
// without MODE, UID and GID: it is made under a temporary name and renamed into
// place. Returns FALSE when it could not be created; *OWNER_SET tells whether
// the owner could be given.
gboolean upgrade_journal_create_directory(const gchar *directory, mode_t mode, uid_t uid,
                                          gid_t gid, gboolean *owner_set);
