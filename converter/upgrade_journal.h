// Crash safety of a run: a small journal in the tree that lets the next boot
// finish or undo whatever a power cut or a failing disk interrupted, so that
// it ends exactly as an uninterrupted run would have. The argument for the
// order of the syncs is given in upgrade_journal.cpp.
//
// Every record is on stable storage before the step it protects. When one
// cannot be made so, the call says why ("Failed to write upgrade journal
// ...") and returns false, and the caller does not take the step.
#pragma once

#include <functional>
#include <glib.h>
#include <string>
#include <string_view>
#include <vector>

class cueplan_tree;
struct tree_dir;

class upgrade_journal {
 public:
  explicit upgrade_journal(const cueplan_tree &tree);
  ~upgrade_journal();
  upgrade_journal(const upgrade_journal &) = delete;
  upgrade_journal &operator=(const upgrade_journal &) = delete;

  enum class recovery {
    none,        // nothing left to do: a conversion may run
    removal,     // the old files are being removed: complete_removal(), convert nothing
    incomplete,  // what the run left could not all be undone, or the journal
                 // could not be read: convert nothing now
  };
  // Undoes or completes what an interrupted run left.
  recovery recover();

  // Called after the conversion passes, before the relocation.
  bool begin_relocation();
  // Called before a file is moved to DESTINATION (below the tree) in the
  // system tree. Only a destination that does not exist yet is recorded, so
  // an undo never removes a file this run did not create.
  bool record_move(const std::string &destination);
  // Takes back what this run's relocation moved, as the next run would after
  // a power cut, and with it the records, once that is on stable storage.
  void abandon_relocation();
  // Puts everything converted on stable storage, then records the old files
  // (the regular files of the version 0 directories) and that they are being
  // removed.
  bool begin_removal();
  // Removes the old files that the removal state names. One that cannot be
  // removed keeps the journal in that state, naming only what is left, so
  // that the next run completes the removal instead of converting again.
  void complete_removal();
  // Called before the rule key file RULE_KEY_FILE loses its event key for
  // the event condition file EVENT (both below the tree): if the run stops
  // before the event file is gone, the next one removes it.
  bool record_event(const std::string &event, const std::string &rule_key_file);
  // A recorded step that this run could not complete: the journal stays, so
  // that the next run completes it.
  void keep() { kept_ = true; }
  // Puts everything written so far on stable storage.
  bool sync();
  // Ends the run: what it wrote is synced and the journal removed, unless
  // its records may still be needed (a relocation began and the removal did
  // not, a removal is not complete, a record or sync failed, a step was
  // kept): the next run must find them.
  void finish();
  // Whether a record could not be made durable in this run: the steps that
  // build on the one it protected must not be taken either.
  bool failed() const { return failed_; }

 private:
  bool append(const std::string &record, bool truncate);
  bool report(const char *reason);
  bool read_records(const std::function<void(std::string_view)> &record, GError **error) const;
  void report_unreadable(const GError *error, const char *consequence);
  bool replay(std::string_view line, bool removing);
  bool record_old_files();
  struct old_directory;
  struct rest;
  void remove_old_file(std::string_view line, old_directory *directory, rest *left);
  void keep_rest(rest &left);
  void remove_journal();

  const cueplan_tree &tree_;
  tree_dir *dir_ = nullptr;  // the tree's own directory, which holds the journal
  GError *unopened_ = nullptr;  // why it could not be opened
  std::string display_;
  std::vector<std::string> moved_;  // destinations recorded in this run
  bool failed_ = false;
  bool kept_ = false;
  bool relocation_open_ = false;
  bool removal_open_ = false;
};
