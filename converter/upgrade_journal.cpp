#include "upgrade_journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The journal, /etc/cueplan/.upgrade-journal, is a list of lines, each made
// durable (fsync of the file, and of /etc/cueplan when the file is new) before
// the step it protects:
//
//   "moved DEST"        the relocation is about to create DEST in the system
//                       tree;
//   "removing"          every version 1 file is on stable storage and the old
//                       files are being removed;
//   "event PATH RULE"   RULE is about to lose its event key for the event
//                       condition file PATH.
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
// Directories get their owner before they get their name, and temporary files
// of interrupted whole-file writes are removed before anything reads the
// directories they are in.

namespace {

constexpr const char CUEPLAN_ROOT[] = "/etc/cueplan";
constexpr const char JOURNAL_PATH[] = "/etc/cueplan/.upgrade-journal";
constexpr const char RULE_GROUP[] = "action_rule";
constexpr const char EVENT_KEY[] = "event";

void
sync_directory(const char *path)
{
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

void
append_record(const std::string &line, gboolean truncate)
{
  gboolean existed = g_file_test(JOURNAL_PATH, G_FILE_TEST_EXISTS);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd = open(JOURNAL_PATH, flags, 0600);
  if (fd < 0)
    return;  // no /etc/cueplan: nothing to protect there either
  std::string record = line.empty() ? line : line + "\n";
  ssize_t written = record.empty() ? 0 : write(fd, record.data(), record.size());
  (void) written;
  fsync(fd);
  close(fd);
  if (!existed)
    sync_directory(CUEPLAN_ROOT);
}

std::string
escaped(const gchar *text)
{
  g_autofree gchar *escaped_text = g_strescape(text, nullptr);
  return escaped_text;
}

// Event condition file whose rule key file already lost its event key.
void
complete_event_step(const gchar *event_path, const gchar *rule_key_file)
{
  g_autoptr(GKeyFile) rule = g_key_file_new();
  if (!g_key_file_load_from_file(rule, rule_key_file, G_KEY_FILE_KEEP_COMMENTS, nullptr))
    return;
  if (!g_key_file_has_key(rule, RULE_GROUP, EVENT_KEY, nullptr))
    g_unlink(event_path);
}

void
replay_record(const gchar *line, gboolean removing)
{
  g_auto(GStrv) fields = g_strsplit(line, " ", 3);
  guint n = g_strv_length(fields);
  if (n == 2 && strcmp(fields[0], "moved") == 0 && !removing) {
    g_autofree gchar *destination = g_strcompress(fields[1]);
    g_unlink(destination);
  } else if (n == 3 && strcmp(fields[0], "event") == 0) {
    g_autofree gchar *event_path = g_strcompress(fields[1]);
    g_autofree gchar *rule_key_file = g_strcompress(fields[2]);
    complete_event_step(event_path, rule_key_file);
  }
}

gboolean
is_temporary_name(const gchar *name)
{
  size_t length = strlen(name);
  if (length < 7 || name[length - 7] != '.')
    return FALSE;
  for (size_t i = length - 6; i < length; i++)
    if (!g_ascii_isalnum(name[i]))
      return FALSE;
  std::string target(name, length - 7);
  return g_str_has_suffix(target.c_str(), ".conf") || g_str_has_suffix(target.c_str(), ".xml");
}

}  // namespace

gboolean
upgrade_journal_recover(void)
{
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents(JOURNAL_PATH, &text, nullptr, nullptr))
    return FALSE;
  g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
  guint count = g_strv_length(lines);
  guint complete = count > 0 ? count - 1 : 0;  // a torn last line was never acted on
  gboolean removing = FALSE;
  for (guint i = 0; i < complete; i++)
    if (strcmp(lines[i], "removing") == 0)
      removing = TRUE;
  for (guint i = 0; i < complete; i++)
    replay_record(lines[i], removing);
  if (!removing)
    upgrade_journal_sync();  // the undo is durable before a new relocation
  return removing;
}

void
upgrade_journal_begin_relocation(void)
{
  append_record("", TRUE);
}

void
upgrade_journal_record_move(const gchar *destination)
{
  struct stat st;
  if (lstat(destination, &st) == 0)
    return;
  append_record("moved " + escaped(destination), FALSE);
}

void
upgrade_journal_begin_removal(void)
{
  upgrade_journal_sync();
  append_record("removing", FALSE);
}

void
upgrade_journal_record_event(const gchar *event_path, const gchar *rule_key_file)
{
  append_record("event " + escaped(event_path) + " " + escaped(rule_key_file), FALSE);
}

void
upgrade_journal_sync(void)
{
  // syncfs limits the flush to the file system that holds the tree.
  int fd = open(CUEPLAN_ROOT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0)
    sync();
  if (fd >= 0)
    close(fd);
}

gboolean
upgrade_journal_remove_if_stale(const gchar *directory, int dir_fd, const gchar *name)
{
  if (!is_temporary_name(name))
    return FALSE;
  g_autofree gchar *path = dir_fd < 0 ? g_strconcat(directory, "/", name, nullptr) : nullptr;
  int at = dir_fd < 0 ? AT_FDCWD : dir_fd;
  const gchar *entry = dir_fd < 0 ? path : name;
  struct stat st;
  if (fstatat(at, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return FALSE;
  unlinkat(at, entry, 0);
  return TRUE;
}

void
upgrade_journal_remove_stale_temporaries(const gchar *directory)
{
  g_autoptr(GDir) dir = g_dir_open(directory, 0, nullptr);
  if (dir == nullptr)
    return;
  while (const gchar *name = g_dir_read_name(dir))
    upgrade_journal_remove_if_stale(directory, -1, name);
}

void
upgrade_journal_finish(void)
{
  if (!g_file_test(JOURNAL_PATH, G_FILE_TEST_EXISTS))
    return;
  upgrade_journal_sync();
  g_unlink(JOURNAL_PATH);
  sync_directory(CUEPLAN_ROOT);
}

gboolean
upgrade_journal_create_directory(const gchar *directory, mode_t mode, uid_t uid, gid_t gid,
                                 gboolean *owner_set)
{
  *owner_set = TRUE;
  g_autofree gchar *parent = g_path_get_dirname(directory);
  g_autofree gchar *base = g_path_get_basename(directory);
  if (g_mkdir_with_parents(parent, (int) mode) != 0)
    return FALSE;
  g_autofree gchar *staging = g_strconcat(parent, "/.", base, ".new", nullptr);
  g_rmdir(staging);  // left by an interrupted run; always empty
  if (g_mkdir(staging, (int) mode) != 0)
    return FALSE;
  *owner_set = chown(staging, uid, gid) == 0;
  if (g_rename(staging, directory) != 0) {
    g_rmdir(staging);
    return FALSE;
  }
  return TRUE;
}
