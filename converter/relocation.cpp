#include "relocation.h"

#include "rule_files.h"
#include "tree/tree.h"
#include "upgrade_journal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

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

// The directory at RELATIVE, or nullptr after the message.
tree_dir *
open_directory(const cueplan_tree &tree, std::string_view relative)
{
  g_autoptr(GError) error = nullptr;
  tree_dir *dir = tree_dir_open(tree, relative, &error);
  if (dir == nullptr) {
    const std::string shown = tree.display(relative);
    g_autofree gchar *display = g_filename_display_name(shown.c_str());
    printf("Failed to read directory '%s' :Error opening directory “%s”: %s\n", shown.c_str(),
           display, error->message);
  }
  return dir;
}

// The whole of entry NAME of DIR (it may hold NUL bytes), or false after the
// message.
bool
read_entry(tree_dir *dir, const gchar *name, GString *text)
{
  g_autoptr(GError) error = nullptr;
  if (tree_read(dir, name, text, &error))
    return true;
  printf("Failed to read file '%s' :%s\n", tree_dir_display(dir, name).c_str(), error->message);
  return false;
}

// Number of the first continuous recording in the scan listing; NO_FILE_NUMBER
// when there is none, its name carries none, or an entry cannot be read.
gint
find_continuous_recording(tree_dir *scan)
{
  g_autoptr(GString) text = g_string_new(nullptr);
  while (const gchar *name = tree_dir_next(scan)) {
    if (!read_entry(scan, name, text))
      return NO_FILE_NUMBER;
    if (std::string_view(text->str, text->len).find(CONTINUOUS_RECORDING_TEMPLATE_ID) !=
        std::string_view::npos)
      return file_number(name);
  }
  return NO_FILE_NUMBER;
}

// Where the relocation moves to: a system directory, or why it could not be
// opened.
struct destination {
  tree_dir *dir;
  const GError *error;
  std::string relative;
};

// Never overwrites. Recorded first, so that an interrupted run can take the
// move back; a destination that cannot be recorded is not moved to.
gboolean
move_without_overwrite(tree_dir *from, const gchar *name, const destination &to,
                       const std::string &to_name, upgrade_journal *journal, GError **error)
{
  const std::string source = tree_dir_display(from, name);
  if (to.dir == nullptr) {
    g_set_error(error, G_FILE_ERROR, to.error->code, "Error moving file %s: %s", source.c_str(),
                to.error->message);
    return FALSE;
  }
  if (journal != nullptr && !journal->record_move(tree_join(to.relative, to_name))) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_IO, "Error moving file %s: %s", source.c_str(),
                "the upgrade journal cannot record it");
    return FALSE;
  }
  return tree_move(from, name, to.dir, to_name.c_str(), error);
}

// Moves NAME of FROM into TO as NUMBER, or as the next number whose name is
// free.
gboolean
move_to_free_number(tree_dir *from, const gchar *name, const destination &to, gint number,
                    upgrade_journal *journal, gint *taken)
{
  const cueplan_tree &tree = tree_dir_tree(from);
  for (gint candidate = number;; ++candidate) {
    const std::string to_name = numbered_conf_name(candidate);
    g_autoptr(GError) error = nullptr;
    if (move_without_overwrite(from, name, to, to_name, journal, &error)) {
      *taken = candidate;
      return TRUE;
    }
    // The last number has no next one to try.
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_EXIST) || candidate == G_MAXINT) {
      printf("Failed to move file '%s' :%s\n",
             tree.display(tree_join(to.relative, to_name)).c_str(), error->message);
      return FALSE;
    }
  }
}

// The relocation's directories, for the steps after the configuration moved.
struct rule_move {
  tree_dir *rules;
  const destination &system_rules;
  upgrade_journal *journal;
};

// Name of the first rule in the listing that triggers configuration NUMBER,
// with the rule's own number; empty after a message.
std::string
find_rule(tree_dir *rules, gint number, gint *rule_number)
{
  g_autoptr(GString) text = g_string_new(nullptr);
  while (const gchar *name = tree_dir_next(rules)) {
    if (!read_entry(rules, name, text))
      return {};
    if (!rule_refers_to(std::string_view(text->str, text->len), number))
      continue;
    *rule_number = file_number(name);
    if (*rule_number != NO_FILE_NUMBER)
      return name;
    break;
  }
  printf("Failed to find rule for action configuration with id '%d'\n", number);
  return {};
}

// Condition files take the rule's new number and keep their suffixes; a
// taken name ends the move, as nothing is ever overwritten.
gboolean
move_condition_files(const rule_move &move, gint old_rule, gint new_rule)
{
  const cueplan_tree &tree = tree_dir_tree(move.rules);
  const std::string prefix = condition_prefix(old_rule);
  tree_dir_rewind(move.rules);
  while (const gchar *name = tree_dir_next(move.rules)) {
    if (strstr(name, prefix.c_str()) == nullptr)
      continue;
    const std::string to_name = condition_name(new_rule, strchr(name, '_') + 1);
    const std::string from_name = name;  // the listing's buffer is reused
    g_autoptr(GError) error = nullptr;
    if (!move_without_overwrite(move.rules, from_name.c_str(), move.system_rules, to_name,
                                move.journal, &error)) {
      printf("Failed to move file '%s' :%s\n",
             tree.display(tree_join(move.system_rules.relative, to_name)).c_str(),
             error->message);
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
  gint old_rule = NO_FILE_NUMBER;
  const std::string rule_name = find_rule(move.rules, old_configuration, &old_rule);
  if (rule_name.empty())
    return;
  if (new_configuration != old_configuration &&
      !set_key_file_integer(move.rules, rule_name.c_str(), ACTION_RULE_GROUP, RULE_PRIMARY_KEY,
                            new_configuration))
    return;

  gint new_rule = NO_FILE_NUMBER;
  if (!move_to_free_number(move.rules, rule_name.c_str(), move.system_rules, old_rule,
                           move.journal, &new_rule))
    return;
  if (new_rule != old_rule &&
      !set_key_file_integer(move.system_rules.dir, numbered_conf_name(new_rule).c_str(),
                            ACTION_RULE_GROUP, RULE_ID_KEY, new_rule))
    return;
  move_condition_files(move, old_rule, new_rule);
}

}  // namespace

gboolean
set_key_file_integer(tree_dir *dir, const gchar *name, const gchar *group, const gchar *key,
                     gint value)
{
  const std::string path = tree_dir_display(dir, name);
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!tree_load_key_file(key_file, dir, name, G_KEY_FILE_NONE, &error)) {
    printf("Failed to load conf '%s', error: %s\n", path.c_str(),
           shown_from_file(error->message).c_str());
    return FALSE;
  }
  g_autofree gchar *text = g_strdup_printf("%d", value);
  g_key_file_set_string(key_file, group, key, text);

  gsize length = 0;
  g_autofree gchar *data = g_key_file_to_data(key_file, &length, nullptr);
  // The new file takes the old one's mode, which the umask would narrow, and
  // owner; a failed write leaves the old text in place.
  struct stat old;
  if (!tree_stat(dir, name, &old, &error)) {
    printf("Failed to write output keyfile '%s', error: %s\n", path.c_str(), error->message);
    return FALSE;
  }
  tree_write_policy policy;
  policy.mode = (int) (old.st_mode & 07777);
  policy.set_owner = true;
  policy.uid = old.st_uid;
  policy.gid = old.st_gid;
  if (!tree_write(dir, name, data, length, policy, nullptr, &error)) {
    printf("Failed to write output keyfile '%s', error: %s\n", path.c_str(), error->message);
    return FALSE;
  }
  return TRUE;
}

void
move_continuous_recordings(const cueplan_tree &tree, std::string_view scan_dir,
                           std::string_view configuration_dir, std::string_view rules_dir,
                           std::string_view system_configuration_dir,
                           std::string_view system_rules_dir, upgrade_journal *journal)
{
  g_autoptr(tree_dir) configurations = open_directory(tree, configuration_dir);
  if (configurations == nullptr)
    return;
  g_autoptr(tree_dir) rules = open_directory(tree, rules_dir);
  if (rules == nullptr)
    return;
  g_autoptr(tree_dir) scan = open_directory(tree, scan_dir);
  if (scan == nullptr)
    return;

  gint old_configuration = find_continuous_recording(scan);
  if (old_configuration == NO_FILE_NUMBER)
    return;

  // Without the system rules directory the rule could not follow: the
  // configuration would move alone and the rule left behind would name a
  // number that, in the user tree, may belong to another action.
  g_autoptr(tree_dir) system_rules_handle = open_directory(tree, system_rules_dir);
  if (system_rules_handle == nullptr)
    return;
  const destination system_rules = {system_rules_handle, nullptr, std::string(system_rules_dir)};
  g_autoptr(GError) configurations_error = nullptr;
  g_autoptr(tree_dir) system_configurations =
      tree_dir_open(tree, system_configuration_dir, &configurations_error);
  const destination to = {system_configurations, configurations_error,
                          std::string(system_configuration_dir)};

  gint new_configuration = NO_FILE_NUMBER;
  if (!move_to_free_number(configurations, numbered_conf_name(old_configuration).c_str(), to,
                           old_configuration, journal, &new_configuration))
    return;
  relocate_rule({rules, system_rules, journal}, old_configuration, new_configuration);
}
