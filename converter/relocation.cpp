#include "relocation.h"

#include "tree_access.h"
#include "tree_names.h"
#include "upgrade_journal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
  g_autofree gchar *needle = g_strdup_printf("%s=%d", RULE_PRIMARY_KEY, number);
  const std::string_view wanted(needle);
  for (size_t at = text.find(wanted); at != std::string_view::npos;
       at = text.find(wanted, at + 1)) {
    size_t after = at + wanted.size();
    if (starts_line(text, at) && (after == text.size() || !g_ascii_isdigit(text[after])))
      return TRUE;
  }
  return FALSE;
}

tree_dir *
open_directory(const gchar *path)
{
  int error = 0;
  tree_dir *dir = tree_dir_open(path, &error);
  if (dir == nullptr) {
    g_autofree gchar *display = g_filename_display_name(path);
    printf("Failed to read directory '%s' :Error opening directory “%s”: %s\n", path, display,
           g_strerror(error));
  }
  return dir;
}

// The whole of entry NAME of DIR (it may hold NUL bytes), or false after the
// message.
bool
read_entry(tree_dir *dir, const gchar *name, GString *text)
{
  tree_read_failure failure;
  if (tree_read_entry(dir, name, text, &failure))
    return true;
  g_autofree gchar *path = g_strconcat(tree_dir_path(dir), "/", name, nullptr);
  g_autofree gchar *reason = tree_contents_error_text(path, failure);
  printf("Failed to read file '%s' :%s\n", path, reason);
  return false;
}

// Number of the first continuous recording in the scan listing; NO_NUMBER
// when there is none, its name carries none, or an entry cannot be read.
gint
find_continuous_recording(tree_dir *scan)
{
  g_autoptr(GString) text = g_string_new(nullptr);
  while (const gchar *name = tree_dir_next(scan)) {
    if (!read_entry(scan, name, text))
      return NO_NUMBER;
    if (std::string_view(text->str, text->len).find(CONTINUOUS_RECORDING_TEMPLATE_ID) !=
        std::string_view::npos)
      return read_file_number(name);
  }
  return NO_NUMBER;
}

// Never overwrites. Recorded first, so that an interrupted run can take the
// move back; a destination that cannot be recorded is not moved to.
gboolean
move_without_overwrite(const gchar *source, const gchar *destination, upgrade_journal *journal,
                       GError **error)
{
  if (journal != nullptr && !journal->record_move(destination)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_IO, "Error moving file %s: %s", source,
                "the upgrade journal cannot record it");
    return FALSE;
  }
  return tree_move(source, destination, error);
}

// Moves SOURCE into DIR as NUMBER, or as the next number whose name is free.
gboolean
move_to_free_number(const gchar *source, const gchar *dir, gint number, upgrade_journal *journal,
                    gint *taken)
{
  for (gint candidate = number;; ++candidate) {
    g_autofree gchar *destination = g_strdup_printf("%s/%010d.conf", dir, candidate);
    g_autoptr(GError) error = nullptr;
    if (move_without_overwrite(source, destination, journal, &error)) {
      *taken = candidate;
      return TRUE;
    }
    // The last number has no next one to try.
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_EXIST) || candidate == G_MAXINT) {
      printf("Failed to move file '%s' :%s\n", destination, error->message);
      return FALSE;
    }
  }
}

// The relocation's directories, for the steps after the configuration moved.
struct rule_move {
  tree_dir *rules;
  const gchar *system_rules_dir;
  upgrade_journal *journal;
};

// Path of the first rule in the listing that triggers configuration NUMBER,
// with the rule's own number; nullptr after a message.
gchar *
find_rule(tree_dir *rules, gint number, gint *rule_number)
{
  g_autoptr(GString) text = g_string_new(nullptr);
  while (const gchar *name = tree_dir_next(rules)) {
    if (!read_entry(rules, name, text))
      return nullptr;
    if (!rule_refers_to(std::string_view(text->str, text->len), number))
      continue;
    *rule_number = read_file_number(name);
    if (*rule_number != NO_NUMBER)
      return g_strconcat(tree_dir_path(rules), "/", name, nullptr);
    break;
  }
  printf("Failed to find rule for action configuration with id '%d'\n", number);
  return nullptr;
}

// Condition files take the rule's new number and keep their suffixes; a
// taken name ends the move, as nothing is ever overwritten.
gboolean
move_condition_files(const rule_move &move, gint old_rule, gint new_rule)
{
  g_autofree gchar *prefix = g_strdup_printf("%010d_", old_rule);
  tree_dir_rewind(move.rules);
  while (const gchar *name = tree_dir_next(move.rules)) {
    if (strstr(name, prefix) == nullptr)
      continue;
    const gchar *suffix = strchr(name, '_') + 1;
    g_autofree gchar *source = g_strconcat(tree_dir_path(move.rules), "/", name, nullptr);
    g_autofree gchar *destination =
        g_strdup_printf("%s/%010d_%s", move.system_rules_dir, new_rule, suffix);
    g_autoptr(GError) error = nullptr;
    if (!move_without_overwrite(source, destination, move.journal, &error)) {
      printf("Failed to move file '%s' :%s\n", destination, error->message);
      return FALSE;
    }
  }
  return TRUE;
}

// Moves the rule of the configuration that moved from OLD_CONFIGURATION to
// NEW_CONFIGURATION, renumbering it where its number is taken.
void
relocate_rule(const rule_move &move, gint old_configuration, gint new_configuration)
{
  gint old_rule = NO_NUMBER;
  g_autofree gchar *rule_path = find_rule(move.rules, old_configuration, &old_rule);
  if (rule_path == nullptr)
    return;
  if (new_configuration != old_configuration &&
      !set_key_file_integer(rule_path, ACTION_RULE_GROUP, RULE_PRIMARY_KEY, new_configuration))
    return;

  gint new_rule = NO_NUMBER;
  if (!move_to_free_number(rule_path, move.system_rules_dir, old_rule, move.journal, &new_rule))
    return;
  if (new_rule != old_rule) {
    g_autofree gchar *moved = g_strdup_printf("%s/%010d.conf", move.system_rules_dir, new_rule);
    if (!set_key_file_integer(moved, ACTION_RULE_GROUP, RULE_ID_KEY, new_rule))
      return;
  }
  move_condition_files(move, old_rule, new_rule);
}

}  // namespace

gboolean
set_key_file_integer(const gchar *path, const gchar *group, const gchar *key, gint value)
{
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!tree_load_key_file(key_file, path, G_KEY_FILE_NONE, &error)) {
    printf("Failed to load conf '%s', error: %s\n", path, error->message);
    return FALSE;
  }
  g_autofree gchar *text = g_strdup_printf("%d", value);
  g_key_file_set_string(key_file, group, key, text);

  gsize length = 0;
  g_autofree gchar *data = g_key_file_to_data(key_file, &length, nullptr);
  // The new file takes the old one's mode, which the umask would narrow, and
  // owner; a failed write leaves the old text in place.
  struct stat old;
  int failed = 0;
  if (!tree_stat_file(path, &old, &failed)) {
    printf("Failed to write output keyfile '%s', error: %s\n", path, g_strerror(failed));
    return FALSE;
  }
  tree_write_policy policy;
  policy.mode = (int) (old.st_mode & 07777);
  policy.set_owner = true;
  policy.uid = old.st_uid;
  policy.gid = old.st_gid;
  if (!tree_write_file(path, data, length, policy, nullptr, &error)) {
    printf("Failed to write output keyfile '%s', error: %s\n", path, error->message);
    return FALSE;
  }
  return TRUE;
}

void
move_continuous_recordings(const gchar *scan_dir, const gchar *configuration_dir,
                           const gchar *rules_dir, const gchar *system_configuration_dir,
                           const gchar *system_rules_dir, upgrade_journal *journal)
{
  g_autoptr(tree_dir) configurations = open_directory(configuration_dir);
  if (configurations == nullptr)
    return;
  g_autoptr(tree_dir) rules = open_directory(rules_dir);
  if (rules == nullptr)
    return;
  g_autoptr(tree_dir) scan = open_directory(scan_dir);
  if (scan == nullptr)
    return;

  gint old_configuration = find_continuous_recording(scan);
  if (old_configuration == NO_NUMBER)
    return;

  // Without the system rules directory the rule could not follow: the
  // configuration would move alone and the rule left behind would name a
  // number that, in the user tree, may belong to another action.
  g_autoptr(tree_dir) system_rules = open_directory(system_rules_dir);
  if (system_rules == nullptr)
    return;

  g_autofree gchar *source =
      g_strdup_printf("%s/%010d.conf", configuration_dir, old_configuration);
  gint new_configuration = NO_NUMBER;
  if (!move_to_free_number(source, system_configuration_dir, old_configuration, journal,
                           &new_configuration))
    return;
  relocate_rule({rules, system_rules_dir, journal}, old_configuration, new_configuration);
}
