// Crash safety of a run: a small journal in the tree that lets the next boot
// finish or undo whatever a power cut interrupted, so that it ends exactly
// as an uninterrupted run would have. The argument for the order of the
// syncs is given in upgrade_journal.cpp.
//
// Every record is on stable storage before the step it protects. When one
// cannot be made so, the call says why ("Failed to write upgrade journal
// ...") and returns false, and the caller does not take the step.
#pragma once

#include <glib.h>
#include <string>

class upgrade_journal {
 public:
  upgrade_journal();
  virtual ~upgrade_journal() = default;
  upgrade_journal(const upgrade_journal &) = delete;
  upgrade_journal &operator=(const upgrade_journal &) = delete;

  // Undoes or completes what an interrupted run left. True when that run
  // had finished converting and was removing the old files: the caller must
  // then complete the removal instead of converting again.
  bool recover();

  // Called after the conversion passes, before the relocation.
  virtual bool begin_relocation();
  // Called before a file is moved to DESTINATION in the system tree. Only a
  // destination that does not exist yet is recorded, so an undo never
  // removes a file this run did not create.
  virtual bool record_move(const gchar *destination);
  // Puts everything converted on stable storage, then records that the old
  // files are being removed.
  virtual bool begin_removal();
  // Called before the rule key file RULE_KEY_FILE loses its event key for
  // EVENT_PATH: if the run stops before the event file is gone, the next one
  // removes it.
  virtual bool record_event(const gchar *event_path, const gchar *rule_key_file);
  // Puts everything written so far on stable storage.
  virtual bool sync();
  // Ends the run: what it wrote is synced and the journal removed, unless a
  // relocation began and the removal did not, or a record or sync failed:
  // the next run must find the records.
  void finish();
  // Whether a record could not be made durable in this run: the steps that
  // build on the one it protected must not be taken either.
  bool failed() const { return failed_; }

 private:
  bool append(const std::string &record, bool truncate);
  bool report(int error);
  void replay(const gchar *line, bool removing);

  std::string path_;
  bool failed_ = false;
  bool relocation_open_ = false;
};
