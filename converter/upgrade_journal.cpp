#include "upgrade_journal.h"

#include "tree_access.h"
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
//   "remove FILE"       FILE (a path below the tree) is an old file that the
//                       removal takes away;
//   "removing"          every version 1 file is on stable storage and the old
//                       files named before it are being removed;
//   "event PATH RULE"   RULE is about to lose its event key for the event
//                       condition file PATH.
//
// Paths are escaped as g_strescape does, spaces included, so that a record
// splits at its blanks.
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
// condition it upgrades, so the journal of a large tree may rightly pass the
// bound on configuration files; this one still keeps a planted file from
// costing more. It is read a line at a time, and a line longer than any
// record (two escaped paths) is no record.
constexpr gsize MAX_JOURNAL_SIZE = 16 * 1024 * 1024;
constexpr gsize MAX_RECORD = 2 * 4 * PATH_MAX + 64;
constexpr const char REMOVING[] = "removing";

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
escaped(const gchar *text)
{
  if (is_plain(text))  // every name the device itself gives
    return text;
  g_autofree gchar *escaped_text = g_strescape(text, nullptr);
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
directory_of(const std::string &path)
{
  g_autofree gchar *directory = g_path_get_dirname(path.c_str());
  return directory;
}

bool
is_tree_directory(const std::string &path, const char *relative)
{
  g_autofree gchar *expected = tree_path(relative);
  return path == expected;
}

// A destination the relocation may create.
bool
is_system_destination(const std::string &path)
{
  const std::string directory = directory_of(path);
  return is_tree_directory(directory, SYSTEM_CONFIGURATIONS) ||
         is_tree_directory(directory, SYSTEM_RULES);
}

// The version 0 directory that RELATIVE, a file directly in one, names, with
// the file's name; nullptr for any other path.
const char *
old_directory_of(std::string_view relative, std::string_view *name)
{
  const size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos)
    return nullptr;
  *name = relative.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..")
    return nullptr;
  for (const char *dir : OLD_DIRECTORIES)
    if (relative.substr(0, slash) == dir)
      return dir;
  return nullptr;
}

// An event condition file and its rule key file, as the storage upgrade
// records them.
bool
is_event_step(const std::string &event_path, const std::string &rule_key_file)
{
  const std::string directory = directory_of(event_path);
  g_autofree gchar *name = g_path_get_basename(event_path.c_str());
  return directory == directory_of(rule_key_file) && strstr(name, "_event.") != nullptr &&
         g_str_has_suffix(rule_key_file.c_str(), ".conf") &&
         (is_tree_directory(directory, USER_V1_RULES) || is_tree_directory(directory, SYSTEM_RULES));
}

// Removes PATH, a file a step made or left; false after the message when it
// is still there.
bool
undo_file(const gchar *path)
{
  int failed = tree_remove_file(path);
  if (failed == 0 || failed == ENOENT)
    return true;
  printf("Failed to remove file '%s': %s\n", path, g_strerror(failed));
  return false;
}

// The event condition file whose rule key file already lost its event key;
// false when it could not be removed.
bool
complete_event_step(const gchar *event_path, const gchar *rule_key_file)
{
  g_autoptr(GKeyFile) rule = g_key_file_new();
  if (!tree_load_key_file(rule, rule_key_file, G_KEY_FILE_KEEP_COMMENTS, nullptr))
    return true;
  return g_key_file_has_key(rule, ACTION_RULE_GROUP, RULE_EVENT_KEY, nullptr) ||
         undo_file(event_path);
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

std::string
compressed(const std::string &field)
{
  if (field.find('\\') == std::string::npos)
    return field;
  g_autofree gchar *text = g_strcompress(field.c_str());
  return text;
}

// Nothing is left to remove where the old file was: it is gone, or what is
// there now is no file.
bool
nothing_to_remove(int error)
{
  return error == 0 || error == ENOENT || error == EISDIR || error == ENOTDIR;
}

}  // namespace

upgrade_journal::upgrade_journal()
{
  g_autofree gchar *path = tree_path(UPGRADE_JOURNAL);
  path_ = path;
}

bool
upgrade_journal::report(int error)
{
  failed_ = true;
  printf("Failed to write upgrade journal '%s': %s\n", path_.c_str(), g_strerror(error));
  return false;
}

bool
upgrade_journal::report(const GError *error)
{
  failed_ = true;
  printf("Failed to write upgrade journal '%s': %s\n", path_.c_str(), error->message);
  return false;
}

bool
upgrade_journal::append(const std::string &record, bool truncate)
{
  g_autoptr(GError) error = nullptr;
  tree_appender journal;
  if (journal.open(path_.c_str(), truncate, 0600, &error) && journal.append(record, &error) &&
      journal.commit(&error))
    return true;
  return report(error);
}

bool
upgrade_journal::read_records(const std::function<void(std::string_view)> &record) const
{
  tree_read_failure failure;
  return tree_read_lines(path_.c_str(), MAX_JOURNAL_SIZE, MAX_RECORD, record, &failure);
}

// Acts on one record; false when what it names could not be removed, so
// that the record must stay for the next run.
bool
upgrade_journal::replay(std::string_view line, bool removing)
{
  const std::vector<std::string> fields = fields_of(line);
  if (fields.size() == 2 && fields[0] == "moved" && !removing) {
    const std::string destination = compressed(fields[1]);
    return !is_system_destination(destination) || undo_file(destination.c_str());
  }
  if (fields.size() == 3 && fields[0] == "event") {
    const std::string event_path = compressed(fields[1]);
    const std::string rule_key_file = compressed(fields[2]);
    return !is_event_step(event_path, rule_key_file) ||
           complete_event_step(event_path.c_str(), rule_key_file.c_str());
  }
  return true;
}

upgrade_journal::recovery
upgrade_journal::recover()
{
  bool removing = false;
  if (!read_records([&](std::string_view line) { removing = removing || line == REMOVING; }))
    return recovery::none;
  bool replayed = true;
  read_records([&](std::string_view line) { replayed = replay(line, removing) && replayed; });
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
upgrade_journal::record_move(const gchar *destination)
{
  if (tree_exists(destination))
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
  for (const std::string &destination : moved_)
    undone = nothing_to_remove(tree_remove_file(destination.c_str())) && undone;
  moved_.clear();
  // The records stay for the next run unless the undo is on disk.
  if (!undone || tree_sync() != 0)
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
  bool written = journal.open(path_.c_str(), false, 0600, &error);
  std::string record;
  for (const char *relative : OLD_DIRECTORIES) {
    g_autofree gchar *path = tree_path(relative);
    int failed = 0;
    g_autoptr(tree_dir) dir = written ? tree_dir_open(path, &failed) : nullptr;
    while (const gchar *name = dir != nullptr ? tree_dir_next(dir) : nullptr) {
      if (!tree_dir_entry_is_regular(dir, name))
        continue;
      record.assign("remove ").append(relative).append("/").append(escaped(name)).append("\n");
      written = journal.append(record, &error);
      if (!written)
        break;
    }
  }
  return (written && journal.commit(&error)) || report(error);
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
  int error = 0;

  ~old_directory() { tree_dir_close(dir); }
  void open(const char *wanted)
  {
    if (wanted == relative)
      return;
    tree_dir_close(dir);
    relative = wanted;
    g_autofree gchar *path = tree_path(wanted);
    dir = tree_dir_open(path, &error);
  }
};

// Removes the old file of a "remove" record; one that stays adds its record
// to LEFT.
void
upgrade_journal::remove_old_file(std::string_view line, old_directory *directory,
                                 std::string *left)
{
  constexpr std::string_view kind = "remove ";
  if (line.substr(0, kind.size()) != kind || line.find(' ', kind.size()) != std::string_view::npos)
    return;
  const std::string relative = compressed(std::string(line.substr(kind.size())));
  std::string_view name;
  const char *dir = old_directory_of(relative, &name);
  if (dir == nullptr)
    return;
  directory->open(dir);
  const std::string file(name);
  int failed = directory->dir != nullptr ? tree_remove_entry(directory->dir, file.c_str())
                                         : directory->error;
  if (!nothing_to_remove(failed)) {
    g_autofree gchar *path = tree_path(relative.c_str());
    printf("Failed to remove file '%s': %s\n", path, g_strerror(failed));
    left->append(line).append("\n");
  }
}

void
upgrade_journal::complete_removal()
{
  std::string left;
  old_directory directory;
  bool listed = false;  // the list ends where the removal state begins
  read_records([&](std::string_view line) {
    listed = listed || line == REMOVING;
    if (!listed)
      remove_old_file(line, &directory, &left);
  });
  removal_open_ = !left.empty();
  if (!removal_open_)
    return;
  // What is left, in place of the list: should this fail, the whole list
  // stays and the next run finds what was removed already gone.
  left.append(REMOVING).append("\n");
  tree_write_policy policy;
  policy.mode = 0600;
  policy.durable = true;
  tree_write_file(path_.c_str(), left.data(), left.size(), policy, nullptr, nullptr);
}

bool
upgrade_journal::record_event(const gchar *event_path, const gchar *rule_key_file)
{
  return append("event " + escaped(event_path) + " " + escaped(rule_key_file) + "\n", false);
}

bool
upgrade_journal::sync()
{
  int error = tree_sync();
  return error == 0 || report(error);
}

void
upgrade_journal::remove_journal()
{
  if (int error = tree_remove_file(path_.c_str()); error != 0) {
    if (error != ENOENT)
      report(error);
    return;
  }
  if (int error = tree_sync_directory(tree_access_prefix()); error != 0)
    report(error);
}

void
upgrade_journal::finish()
{
  if (!tree_exists(path_.c_str()))
    return;
  // Kept when its records may still be needed: the next run finds them
  // again, and acting on them twice does no harm.
  if (!sync() || relocation_open_ || removal_open_ || failed_ || kept_)
    return;
  remove_journal();
}
