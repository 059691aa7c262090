#include "upgrade_journal.h"

#include "rule_files.h"
#include "tree/tree.h"
#include "tree_names.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

// The journal, .upgrade-journal in the tree's directory, is a list of lines,
// each made durable (fsync of the file, and of its directory when the file
// is new) before the step it protects:
//
//   "moved DEST"        the relocation is about to create DEST in the system
//                       tree;
//   "remove FILE"       FILE is an old file that the removal takes away;
//   "removing"          every version 1 file is on stable storage and the old
//                       files named before it are being removed;
//   "event PATH RULE"   RULE is about to lose its event key for the event
//                       condition file PATH.
//
// Paths are below the tree, escaped as g_strescape does, spaces included, so
// that a record splits at its blanks.
//
// Why a power cut at any point ends like an uninterrupted run:
// - Until "removing" is durable no old file has been touched, so the next run
//   can convert again from scratch: each pass empties its version 1 directory
//   first, and the undo deletes every recorded destination that exists, which
//   returns the system tree to what it was (a destination is recorded only
//   when nothing was there). The record is durable before the move, so no
//   moved file can exist without its record.
// - "removing" is written only after a file-system sync, so the converted
//   and relocated files are durable before any old file goes, and after the
//   list of old files, so the list is whole. A run that finds "removing"
//   only completes the removal of the files listed: an old file placed there
//   later is converted by a later run, never removed unconverted.
// - An event record is durable before the rule key file is rewritten; the
//   new property document and the rule key file are synced before the event
//   file is unlinked. A run that finds the record removes the event file when
//   the rule has no event key left, and otherwise lets the upgrade redo the
//   step, which computes the same property number and writes the same bytes.
// - The journal is removed only after a final sync, so whatever it protects
//   is durable before the record of it disappears.
// A failing disk is the same case as a power cut at the failed call: what
// the call's record protects is not taken, the journal stays, and the next
// run completes or undoes the step. A removal left incomplete rewrites the
// journal whole (a new file renamed over it) to name only what is left.
// A record is acted on only where it names what the step it records may
// touch (a destination in the system tree, an old file, an event condition
// file next to its rule key file), so a damaged journal removes nothing else.

namespace {

// A run records one line for each file it relocates or removes and each event
// condition it upgrades, so the journal of a large tree may rightly be of any
// length: it is read to its end, a line at a time, and a line longer than
// any record (two escaped paths) is no record.
constexpr gsize MAX_RECORD = 2 * 4 * PATH_MAX + 64;
constexpr const char REMOVING[] = "removing";
// What an incomplete removal leaves to remove, written beside the journal
// and renamed over it.
constexpr const char JOURNAL_REST[] = ".upgrade-journal.rest";

// Whether g_strescape leaves TEXT as it is, and a record may hold it so.
bool
is_plain(std::string_view text)
{
  for (unsigned char c : text)
    if (c <= ' ' || c >= 0x7f || c == '\\' || c == '"')
      return false;
  return true;
}

std::string
escaped(std::string_view text)
{
  if (is_plain(text))  // every name the device itself gives
    return std::string(text);
  g_autofree gchar *escaped_text = g_strescape(std::string(text).c_str(), nullptr);
  std::string result;
  for (const gchar *c = escaped_text; *c != '\0'; c++) {
    if (*c == ' ')
      result += "\\040";
    else
      result += *c;
  }
  return result;
}

std::string
compressed(const std::string &field)
{
  if (field.find('\\') == std::string::npos)
    return field;
  g_autofree gchar *text = g_strcompress(field.c_str());
  return text;
}

// RELATIVE split into its directory and the name of a file directly in it;
// false for a path that names no such file.
bool
split_file(std::string_view relative, std::string_view *directory, std::string_view *name)
{
  const size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos)
    return false;
  *directory = relative.substr(0, slash);
  *name = relative.substr(slash + 1);
  return !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos;
}

// The one of DIRECTORIES that RELATIVE, a file directly in it, lies in, with
// the file's name; nullptr for any other path.
template <size_t N>
const char *
directory_among(const char *const (&directories)[N], std::string_view relative,
                std::string_view *name)
{
  std::string_view directory;
  if (!split_file(relative, &directory, name))
    return nullptr;
  for (const char *candidate : directories)
    if (directory == candidate)
      return candidate;
  return nullptr;
}

// Where the relocation creates files, and where the storage upgrade replaces
// event conditions.
constexpr const char *SYSTEM_DESTINATIONS[] = {SYSTEM_CONFIGURATIONS, SYSTEM_RULES};
constexpr const char *UPGRADED_RULES[] = {USER_V1_RULES, SYSTEM_RULES};

// Removes NAME of the directory at DIRECTORY, a file a step made or left;
// false after the message when it is still there.
bool
undo_file(const cueplan_tree &tree, std::string_view directory, std::string_view name)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(tree_dir) dir = tree_dir_open(tree, directory, &error);
  const std::string file(name);
  if ((dir != nullptr && tree_remove(dir, file.c_str(), &error)) ||
      g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
    return true;
  printf("Failed to remove file '%s': %s\n", tree.display(tree_join(directory, name)).c_str(),
         error->message);
  return false;
}

// The event condition file whose rule key file already lost its event key;
// false when it could not be removed.
bool
complete_event_step(const cueplan_tree &tree, const std::string &event, const std::string &rule)
{
  std::string_view event_name, rule_name;
  const char *rules = directory_among(UPGRADED_RULES, event, &event_name);
  const std::string event_file(event_name);
  if (rules == nullptr || directory_among(UPGRADED_RULES, rule, &rule_name) != rules ||
      storage_condition_kind_of(event_file.c_str()) != storage_condition_kind::event ||
      rule_name != rule_key_file_name(rule_prefix_of(event_file.c_str())))
    return true;  // no record of the storage upgrade's: it names the event's own rule
  g_autoptr(tree_dir) dir = tree_dir_open(tree, rules);
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  if (dir == nullptr || !rule_load(key_file, dir, std::string(rule_name).c_str()))
    return true;
  return rule_has_event(key_file) || undo_file(tree, rules, event_name);
}

// The fields of a record, split at its blanks.
std::vector<std::string>
fields_of(std::string_view line)
{
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t blank; (blank = line.find(' ', start)) != std::string_view::npos; start = blank + 1)
    fields.emplace_back(line.substr(start, blank - start));
  fields.emplace_back(line.substr(start));
  return fields;
}

// Nothing is left to remove where the old file was: it is gone, or what is
// there now is no file.
bool
nothing_to_remove(const GError *error)
{
  return error == nullptr || g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT) ||
         g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_ISDIR) ||
         g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOTDIR);
}

}  // namespace

upgrade_journal::upgrade_journal(const cueplan_tree &tree) : tree_(tree)
{
  dir_ = tree_dir_open(tree, "", &unopened_);
  display_ = tree.display(UPGRADE_JOURNAL);
}

upgrade_journal::~upgrade_journal()
{
  tree_dir_close(dir_);
  g_clear_error(&unopened_);
}

bool
upgrade_journal::report(const char *reason)
{
  failed_ = true;
  printf("Failed to write upgrade journal '%s': %s\n", display_.c_str(), reason);
  return false;
}

bool
upgrade_journal::append(const std::string &record, bool truncate)
{
  g_autoptr(GError) error = nullptr;
  tree_appender journal;
  if (dir_ == nullptr)
    return report(unopened_->message);
  if (journal.open(dir_, UPGRADE_JOURNAL, truncate, 0600, &error) &&
      journal.append(record, &error) && journal.commit(&error))
    return true;
  return report(error->message);
}

// Calls RECORD with each record; false with why the journal could not be
// read to its end (G_FILE_ERROR_NOENT: there is none).
bool
upgrade_journal::read_records(const std::function<void(std::string_view)> &record,
                              GError **error) const
{
  if (dir_ == nullptr) {  // no tree, and nothing else is done
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_NOENT, g_strerror(ENOENT));
    return false;
  }
  return tree_read_lines(dir_, UPGRADE_JOURNAL, TREE_UNBOUNDED, MAX_RECORD, record, error);
}

// A journal that cannot be read to its end is never passed over: what it
// records is still to be done or undone, so it stays, and so does what it
// protects.
void
upgrade_journal::report_unreadable(const GError *error, const char *consequence)
{
  kept_ = true;
  printf("Failed to read upgrade journal '%s': %s, %s\n", display_.c_str(), error->message,
         consequence);
}

// Acts on one record; false when what it names could not be removed, so
// that the record must stay for the next run.
bool
upgrade_journal::replay(std::string_view line, bool removing)
{
  const std::vector<std::string> fields = fields_of(line);
  if (fields.size() == 2 && fields[0] == "moved" && !removing) {
    const std::string destination = compressed(fields[1]);
    std::string_view name;
    const char *directory = directory_among(SYSTEM_DESTINATIONS, destination, &name);
    return directory == nullptr || undo_file(tree_, directory, name);
  }
  if (fields.size() == 3 && fields[0] == "event")
    return complete_event_step(tree_, compressed(fields[1]), compressed(fields[2]));
  return true;
}

upgrade_journal::recovery
upgrade_journal::recover()
{
  // Two readings, not one held in memory: whether the removal began, which
  // decides how every record is taken, is known only at its end.
  bool removing = false;
  g_autoptr(GError) error = nullptr;
  bool read = read_records(
      [&](std::string_view line) { removing = removing || line == REMOVING; }, &error);
  if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
    return recovery::none;
  bool replayed = true;
  read = read && read_records(
                     [&](std::string_view line) { replayed = replay(line, removing) && replayed; },
                     &error);
  if (!read) {
    report_unreadable(error, "nothing converted");
    return recovery::incomplete;
  }
  kept_ = !replayed;
  removal_open_ = removing;
  if (removing)
    return recovery::removal;
  // The undo is durable before a new relocation, and whole: a destination
  // left in place would push the relocation to the next number.
  return sync() && replayed ? recovery::none : recovery::incomplete;
}

bool
upgrade_journal::begin_relocation()
{
  relocation_open_ = true;
  return append("", true);
}

bool
upgrade_journal::record_move(const std::string &destination)
{
  if (tree_exists(tree_, destination))
    return true;
  if (!append("moved " + escaped(destination) + "\n", false))
    return false;
  moved_.push_back(destination);
  return true;
}

void
upgrade_journal::abandon_relocation()
{
  if (!relocation_open_)
    return;
  bool undone = true;
  for (const std::string &destination : moved_) {
    std::string_view directory, name;
    undone = split_file(destination, &directory, &name) && undo_file(tree_, directory, name) &&
             undone;
  }
  moved_.clear();
  // The records stay for the next run unless the undo is on disk.
  if (!undone || !tree_sync(tree_))
    return;
  relocation_open_ = false;
  failed_ = false;
  remove_journal();
}

bool
upgrade_journal::record_old_files()
{
  g_autoptr(GError) error = nullptr;
  tree_appender journal;
  if (dir_ == nullptr)
    return report(unopened_->message);
  bool written = journal.open(dir_, UPGRADE_JOURNAL, false, 0600, &error);
  std::string record;
  for (const char *relative : OLD_DIRECTORIES) {
    g_autoptr(tree_dir) dir = written ? tree_dir_open(tree_, relative) : nullptr;
    while (const gchar *name = dir != nullptr ? tree_dir_next(dir) : nullptr) {
      if (!tree_dir_entry_is_regular(dir, name))
        continue;
      record.assign("remove ").append(relative).append("/").append(escaped(name)).append("\n");
      written = journal.append(record, &error);
      if (!written)
        break;
    }
  }
  return (written && journal.commit(&error)) || report(error->message);
}

bool
upgrade_journal::begin_removal()
{
  // Everything converted and relocated is durable, then the whole list of
  // what goes, then that it goes.
  if (!sync() || !record_old_files() || !append(std::string(REMOVING) + "\n", false))
    return false;
  relocation_open_ = false;
  removal_open_ = true;
  return true;
}

// The old directory of the file last removed, kept open: the list names the
// files directory by directory.
struct upgrade_journal::old_directory {
  const char *relative = nullptr;
  tree_dir *dir = nullptr;
  GError *error = nullptr;

  ~old_directory()
  {
    tree_dir_close(dir);
    g_clear_error(&error);
  }
  void open(const cueplan_tree &tree, const char *wanted)
  {
    if (wanted == relative)
      return;
    tree_dir_close(dir);
    g_clear_error(&error);
    relative = wanted;
    dir = tree_dir_open(tree, wanted, &error);
  }
};

// What a removal could not take, written out as it goes so that no list
// is ever held whole.
struct upgrade_journal::rest {
  tree_appender file;
  bool open = false;
  bool any = false;
};

// Removes the old file of a "remove" record; one that stays is added to
// LEFT.
void
upgrade_journal::remove_old_file(std::string_view line, old_directory *directory, rest *left)
{
  constexpr std::string_view kind = "remove ";
  if (line.substr(0, kind.size()) != kind || line.find(' ', kind.size()) != std::string_view::npos)
    return;
  const std::string relative = compressed(std::string(line.substr(kind.size())));
  std::string_view name;
  const char *dir = directory_among(OLD_DIRECTORIES, relative, &name);
  if (dir == nullptr)
    return;
  directory->open(tree_, dir);
  const std::string file(name);
  g_autoptr(GError) error = nullptr;
  if (directory->dir != nullptr)
    tree_remove(directory->dir, file.c_str(), &error);
  const GError *failed = directory->dir != nullptr ? error : directory->error;
  if (nothing_to_remove(failed))
    return;
  printf("Failed to remove file '%s': %s\n", tree_.display(relative).c_str(), failed->message);
  if (!left->any && dir_ != nullptr)
    left->open = left->file.open(dir_, JOURNAL_REST, true, 0600, nullptr);
  left->any = true;
  left->open = left->open && left->file.append(std::string(line) + "\n", nullptr);
}

// What is left, in place of the list: should this fail, the whole list
// stays and the next run finds what was removed already gone.
void
upgrade_journal::keep_rest(rest &left)
{
  if (left.open && left.file.append(std::string(REMOVING) + "\n", nullptr) &&
      left.file.commit(nullptr) && tree_replace(dir_, JOURNAL_REST, UPGRADE_JOURNAL))
    return;
  tree_remove(dir_, JOURNAL_REST);
}

void
upgrade_journal::complete_removal()
{
  rest left;
  old_directory directory;
  bool listed = false;  // the list ends where the removal state begins
  g_autoptr(GError) error = nullptr;
  const bool read = read_records(
      [&](std::string_view line) {
        listed = listed || line == REMOVING;
        if (!listed)
          remove_old_file(line, &directory, &left);
      },
      &error);
  if (!read)
    report_unreadable(error, "kept for the next run");
  removal_open_ = left.any || !read;
  if (left.any && read)
    keep_rest(left);
  else if (dir_ != nullptr)
    tree_remove(dir_, JOURNAL_REST);  // a list left unread, or one a power cut left
}

bool
upgrade_journal::record_event(const std::string &event, const std::string &rule_key_file)
{
  return append("event " + escaped(event) + " " + escaped(rule_key_file) + "\n", false);
}

bool
upgrade_journal::sync()
{
  g_autoptr(GError) error = nullptr;
  return tree_sync(tree_, &error) || report(error->message);
}

void
upgrade_journal::remove_journal()
{
  if (dir_ == nullptr)
    return;
  g_autoptr(GError) error = nullptr;
  if (!tree_remove(dir_, UPGRADE_JOURNAL, &error)) {
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      report(error->message);
    return;
  }
  if (!tree_sync_directory(dir_, &error))
    report(error->message);
}

void
upgrade_journal::finish()
{
  if (!tree_exists(tree_, UPGRADE_JOURNAL))
    return;
  // Kept when its records may still be needed: the next run finds them
  // again, and acting on them twice does no harm.
  if (!sync() || relocation_open_ || removal_open_ || failed_ || kept_)
    return;
  remove_journal();
}
