#include "upgrade_journal.h"

#include "tree_access.h"
#include "tree_names.h"

#include <cstdio>
#include <cstring>

// The journal, .upgrade-journal in the tree's directory, is a list of lines,
// each made durable (fsync of the file, and of its directory when the file
// is new) before the step it protects:
//
//   "moved DEST"        the relocation is about to create DEST in the system
//                       tree;
//   "removing"          every version 1 file is on stable storage and the old
//                       files are being removed;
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
//   and relocated files are durable before any old file goes. A run that finds
//   "removing" only completes the removal.
// - An event record is durable before the rule key file is rewritten; the
//   new property document and the rule key file are synced before the event
//   file is unlinked. A run that finds the record removes the event file when
//   the rule has no event key left, and otherwise lets the upgrade redo the
//   step, which computes the same property number and writes the same bytes.
// - The journal is removed only after a final sync, so whatever it protects
//   is durable before the record of it disappears.
// A record is acted on only where it names what the step it records may
// touch (a destination in the system tree, an event condition file next to
// its rule key file), so a damaged journal removes nothing else.

namespace {

// A run records one line for each file it relocates and each event condition
// it upgrades, so the journal of a large tree may rightly pass the bound on
// configuration files; this one still keeps a planted file from costing more.
constexpr gsize MAX_JOURNAL_SIZE = 16 * 1024 * 1024;

std::string
escaped(const gchar *text)
{
  g_autofree gchar *escaped_text = g_strescape(text, nullptr);
  std::string result;
  for (const gchar *c = escaped_text; *c != '\0'; c++)
    result += *c == ' ' ? std::string("\\040") : std::string(1, *c);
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

// The event condition file whose rule key file already lost its event key.
void
complete_event_step(const gchar *event_path, const gchar *rule_key_file)
{
  g_autoptr(GKeyFile) rule = g_key_file_new();
  if (!tree_load_key_file(rule, rule_key_file, G_KEY_FILE_KEEP_COMMENTS, nullptr))
    return;
  if (!g_key_file_has_key(rule, ACTION_RULE_GROUP, RULE_EVENT_KEY, nullptr))
    tree_remove_file(event_path);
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
upgrade_journal::append(const std::string &record, bool truncate)
{
  g_autoptr(GError) error = nullptr;
  if (tree_append_file(path_.c_str(), record.data(), record.size(), truncate, 0600, &error))
    return true;
  failed_ = true;
  printf("Failed to write upgrade journal '%s': %s\n", path_.c_str(), error->message);
  return false;
}

void
upgrade_journal::replay(const gchar *line, bool removing)
{
  g_auto(GStrv) fields = g_strsplit(line, " ", -1);
  guint n = g_strv_length(fields);
  if (n == 2 && strcmp(fields[0], "moved") == 0 && !removing) {
    g_autofree gchar *destination = g_strcompress(fields[1]);
    if (is_system_destination(destination))
      tree_remove_file(destination);
  } else if (n == 3 && strcmp(fields[0], "event") == 0) {
    g_autofree gchar *event_path = g_strcompress(fields[1]);
    g_autofree gchar *rule_key_file = g_strcompress(fields[2]);
    if (is_event_step(event_path, rule_key_file))
      complete_event_step(event_path, rule_key_file);
  }
}

bool
upgrade_journal::recover()
{
  g_autoptr(GString) text = g_string_new(nullptr);
  tree_read_failure failure;
  if (!tree_read_file(path_.c_str(), text, &failure, MAX_JOURNAL_SIZE))
    return false;
  g_auto(GStrv) lines = g_strsplit(text->str, "\n", -1);
  guint count = g_strv_length(lines);
  guint complete = count > 0 ? count - 1 : 0;  // a torn last line was never acted on
  bool removing = false;
  for (guint i = 0; i < complete; i++)
    removing = removing || strcmp(lines[i], "removing") == 0;
  for (guint i = 0; i < complete; i++)
    replay(lines[i], removing);
  if (!removing)
    sync();  // the undo is durable before a new relocation
  return removing;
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
  return append("moved " + escaped(destination) + "\n", false);
}

bool
upgrade_journal::begin_removal()
{
  if (!sync() || !append("removing\n", false))
    return false;
  relocation_open_ = false;
  return true;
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
upgrade_journal::finish()
{
  if (!tree_exists(path_.c_str()))
    return;
  // Kept when its records may still be needed (a relocation not followed by
  // the removal, a step whose record or sync failed): the next run finds
  // them again, and acting on them twice does no harm.
  if (!sync() || relocation_open_ || failed_)
    return;
  if (int error = tree_remove_file(path_.c_str()); error != 0) {
    report(error);
    return;
  }
  if (int error = tree_sync_directory(tree_access_prefix()); error != 0)
    report(error);
}
