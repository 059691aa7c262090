#include "relocation.h"

#include "upgrade_journal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr gint NO_NUMBER = -1;

// The number at the start of a file name, read as strtol reads it. A number
// beyond the range of file numbers names no file, so it counts as none.
gint
read_file_number(const gchar *name)
{
  errno = 0;
  long value = strtol(name, nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
    return NO_NUMBER;
  return (gint) value;
}

// Whether only blanks stand between the start of AT's line and AT.
bool
starts_line(std::string_view text, size_t at)
{
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
    --at;
  return at == 0 || text[at - 1] == '\n';
}

// True when a line of TEXT is "primary=NUMBER" and the number ends there:
// "primary=12" is no rule of configuration 1, and neither is a comment or
// another key's value that merely holds the text.
gboolean
rule_refers_to(std::string_view text, gint number)
{
  g_autofree gchar *needle = g_strdup_printf("primary=%d", number);
  const std::string_view wanted(needle);
  for (size_t at = text.find(wanted); at != std::string_view::npos;
       at = text.find(wanted, at + 1)) {
    size_t after = at + wanted.size();
    if (starts_line(text, at) && (after == text.size() || !g_ascii_isdigit(text[after])))
      return TRUE;
  }
  return FALSE;
}

GDir *
open_directory(const gchar *path)
{
  g_autoptr(GError) error = nullptr;
  GDir *dir = g_dir_open(path, 0, &error);
  if (dir == nullptr)
    printf("Failed to read directory '%s' :%s\n", path, error->message);
  return dir;
}

// The whole file (it may hold NUL bytes), or nullptr after the message.
gchar *
read_whole_file(const gchar *path, gsize *length)
{
  g_autoptr(GError) error = nullptr;
  gchar *text = nullptr;
  if (!g_file_get_contents(path, &text, length, &error)) {
    printf("Failed to read file '%s' :%s\n", path, error->message);
    return nullptr;
  }
  return text;
}

// Number of the first continuous recording in the scan listing; NO_NUMBER
// when there is none, its name carries none, or an entry cannot be read.
gint
find_continuous_recording(GDir *scan, const gchar *scan_dir)
{
  while (const gchar *name = g_dir_read_name(scan)) {
    g_autofree gchar *path = g_strconcat(scan_dir, "/", name, nullptr);
    gsize length = 0;
    g_autofree gchar *text = read_whole_file(path, &length);
    if (text == nullptr)
      return NO_NUMBER;
    if (std::string_view(text, length).find(CONTINUOUS_RECORDING_TEMPLATE_ID) !=
        std::string_view::npos)
      return read_file_number(name);
  }
  return NO_NUMBER;
}

gboolean
exists_without_following(const gchar *path)
{
  struct stat st;
  return lstat(path, &st) == 0;
}

// Never overwrites: without G_FILE_COPY_OVERWRITE an existing destination
// fails with G_IO_ERROR_EXISTS. Across file systems GLib copies (mode and
// owner included) and then deletes; when that fails half-way, the source is
// still there and the partial copy must not stay behind as a broken file.
gboolean
move_without_overwrite(const gchar *source, const gchar *destination, GError **error)
{
  // Recorded first, so that an interrupted run can take the move back.
  upgrade_journal_record_move(destination);
  g_autoptr(GFile) from = g_file_new_for_path(source);
  g_autoptr(GFile) to = g_file_new_for_path(destination);
  if (g_file_move(from, to, G_FILE_COPY_ALL_METADATA, nullptr, nullptr, nullptr, error))
    return TRUE;
  if (!g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_EXISTS) &&
      exists_without_following(source))
    g_unlink(destination);
  return FALSE;
}

// Moves SOURCE into DIR as NUMBER, or as the next number whose name is free.
gboolean
move_to_free_number(const gchar *source, const gchar *dir, gint number, gint *taken)
{
  for (gint candidate = number;; ++candidate) {
    g_autofree gchar *destination = g_strdup_printf("%s/%010d.conf", dir, candidate);
    g_autoptr(GError) error = nullptr;
    if (move_without_overwrite(source, destination, &error)) {
      *taken = candidate;
      return TRUE;
    }
    // The last number has no next one to try.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS) || candidate == G_MAXINT) {
      printf("Failed to move file '%s' :%s\n", destination, error->message);
      return FALSE;
    }
  }
}

// Path of the first rule in the listing that triggers configuration NUMBER,
// with the rule's own number; nullptr after a message.
gchar *
find_rule(GDir *rules, const gchar *rules_dir, gint number, gint *rule_number)
{
  while (const gchar *name = g_dir_read_name(rules)) {
    g_autofree gchar *path = g_strconcat(rules_dir, "/", name, nullptr);
    gsize length = 0;
    g_autofree gchar *text = read_whole_file(path, &length);
    if (text == nullptr)
      return nullptr;
    if (!rule_refers_to(std::string_view(text, length), number))
      continue;
    *rule_number = read_file_number(name);
    if (*rule_number != NO_NUMBER)
      return g_steal_pointer(&path);
    break;
  }
  printf("Failed to find rule for action configuration with id '%d'\n", number);
  return nullptr;
}

// Condition files take the rule's new number and keep their suffixes; a
// taken name ends the move, as nothing is ever overwritten.
gboolean
move_condition_files(GDir *rules, const gchar *rules_dir, const gchar *system_rules_dir,
                     gint old_rule, gint new_rule)
{
  g_autofree gchar *prefix = g_strdup_printf("%010d_", old_rule);
  g_dir_rewind(rules);
  while (const gchar *name = g_dir_read_name(rules)) {
    if (strstr(name, prefix) == nullptr)
      continue;
    const gchar *suffix = strchr(name, '_') + 1;
    g_autofree gchar *source = g_strconcat(rules_dir, "/", name, nullptr);
    g_autofree gchar *destination =
        g_strdup_printf("%s/%010d_%s", system_rules_dir, new_rule, suffix);
    g_autoptr(GError) error = nullptr;
    if (!move_without_overwrite(source, destination, &error)) {
      printf("Failed to move file '%s' :%s\n", destination, error->message);
      return FALSE;
    }
  }
  return TRUE;
}

// Moves the rule of the configuration that moved from OLD_CONFIGURATION to
// NEW_CONFIGURATION, renumbering it where its number is taken.
void
relocate_rule(GDir *rules, const gchar *rules_dir, const gchar *system_rules_dir,
              gint old_configuration, gint new_configuration)
{
  gint old_rule = NO_NUMBER;
  g_autofree gchar *rule_path = find_rule(rules, rules_dir, old_configuration, &old_rule);
  if (rule_path == nullptr)
    return;
  if (new_configuration != old_configuration &&
      !set_key_file_integer(rule_path, ACTION_RULE_GROUP, RULE_PRIMARY_KEY, new_configuration))
    return;

  gint new_rule = NO_NUMBER;
  if (!move_to_free_number(rule_path, system_rules_dir, old_rule, &new_rule))
    return;
  if (new_rule != old_rule) {
    g_autofree gchar *moved = g_strdup_printf("%s/%010d.conf", system_rules_dir, new_rule);
    if (!set_key_file_integer(moved, ACTION_RULE_GROUP, RULE_ID_KEY, new_rule))
      return;
  }
  move_condition_files(rules, rules_dir, system_rules_dir, old_rule, new_rule);
}

gboolean
set_error_from_errno(GError **error)
{
  int saved = errno;
  g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(saved), g_strerror(saved));
  return FALSE;
}

// Replaces the file whole (a failed write leaves the old text in place) and
// gives the new file the old one's mode, which the umask would narrow, and
// owner.
gboolean
replace_file_contents(const gchar *path, const gchar *data, gsize length, GError **error)
{
  struct stat old;
  if (stat(path, &old) != 0)
    return set_error_from_errno(error);
  const mode_t mode = old.st_mode & 07777;
  if (!g_file_set_contents_full(path, data, (gssize) length, G_FILE_SET_CONTENTS_CONSISTENT,
                                (int) mode, error))
    return FALSE;
  struct stat written;
  if (stat(path, &written) != 0)
    return set_error_from_errno(error);
  if ((written.st_uid != old.st_uid || written.st_gid != old.st_gid) &&
      chown(path, old.st_uid, old.st_gid) != 0)
    return set_error_from_errno(error);
  // Last, as chown clears set-id bits.
  if (chmod(path, mode) != 0)
    return set_error_from_errno(error);
  return TRUE;
}

}  // namespace

gboolean
set_key_file_integer(const gchar *path, const gchar *group, const gchar *key, gint value)
{
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(key_file, path, G_KEY_FILE_NONE, &error)) {
    printf("Failed to load conf '%s', error: %s\n", path, error->message);
    return FALSE;
  }
  g_autofree gchar *text = g_strdup_printf("%d", value);
  g_key_file_set_string(key_file, group, key, text);

  gsize length = 0;
  g_autofree gchar *data = g_key_file_to_data(key_file, &length, nullptr);
  if (!replace_file_contents(path, data, length, &error)) {
    printf("Failed to write output keyfile '%s', error: %s\n", path, error->message);
    return FALSE;
  }
  return TRUE;
}

void
move_continuous_recordings(const gchar *scan_dir, const gchar *configuration_dir,
                           const gchar *rules_dir, const gchar *system_configuration_dir,
                           const gchar *system_rules_dir)
{
  g_autoptr(GDir) configurations = open_directory(configuration_dir);
  if (configurations == nullptr)
    return;
  g_autoptr(GDir) rules = open_directory(rules_dir);
  if (rules == nullptr)
    return;
  g_autoptr(GDir) scan = open_directory(scan_dir);
  if (scan == nullptr)
    return;

  gint old_configuration = find_continuous_recording(scan, scan_dir);
  if (old_configuration == NO_NUMBER)
    return;

  // Without the system rules directory the rule could not follow: the
  // configuration would move alone and the rule left behind would name a
  // number that, in the user tree, may belong to another action.
  g_autoptr(GDir) system_rules = open_directory(system_rules_dir);
  if (system_rules == nullptr)
    return;

  g_autofree gchar *source =
      g_strdup_printf("%s/%010d.conf", configuration_dir, old_configuration);
  gint new_configuration = NO_NUMBER;
  if (!move_to_free_number(source, system_configuration_dir, old_configuration,
                           &new_configuration))
    return;
  relocate_rule(rules, rules_dir, system_rules_dir, old_configuration, new_configuration);
}
