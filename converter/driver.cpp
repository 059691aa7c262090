#include "driver.h"

#include "cli_params.h"
#include "conversion_pass.h"
#include "device_parameters.h"
#include "relocation.h"
#include "storage_events.h"
#include "tree_access.h"
#include "tree_names.h"
#include "upgrade_journal.h"

#include <cstdio>
#include <cstring>
#include <glib-object.h>
#include <optional>

namespace {

// Directories whose content decides whether a conversion is due.
constexpr const char *DECISION_DIRECTORIES[] = {
    USER_CONFIGURATIONS,
    USER_RULES,
    USER_RECIPIENTS,
};

gboolean
conversion_is_due(void)
{
  for (const char *dir : DECISION_DIRECTORIES) {
    g_autofree gchar *path = tree_path(dir);
    if (!directory_is_empty(path))
      return TRUE;
  }
  return FALSE;
}

void
relocate_continuous_recording(upgrade_journal &journal)
{
  g_autofree gchar *scan = tree_path(USER_CONFIGURATIONS);
  g_autofree gchar *configurations = tree_path(USER_V1_CONFIGURATIONS);
  g_autofree gchar *rules = tree_path(USER_V1_RULES);
  g_autofree gchar *system_configurations = tree_path(SYSTEM_CONFIGURATIONS);
  g_autofree gchar *system_rules = tree_path(SYSTEM_RULES);
  move_continuous_recordings(scan, configurations, rules, system_configurations, system_rules,
                             &journal);
}

// The relocation and the removal, which only a run that stored everything
// it converted takes. False when a record of the journal could not be made
// durable, so that neither can be taken.
bool
commit_conversion(upgrade_journal &journal)
{
  if (!journal.begin_relocation())
    return false;
  relocate_continuous_recording(journal);
  if (journal.failed() || !journal.begin_removal())
    return false;
  // The version 1 files are on disk before the old ones go, so that a power
  // cut never leaves neither version.
  journal.complete_removal();
  return true;
}

void
convert_all(upgrade_journal &journal)
{
  puts("Converting action and recipient configurations to version 1");
  // The relocation reads and moves what it finds in these directories, so a
  // temporary file left there must be gone before it starts. Without a
  // conversion the storage upgrade removes them as it lists them.
  for (const char *dir : {USER_V1_RULES, SYSTEM_RULES}) {
    g_autofree gchar *path = tree_path(dir);
    tree_remove_stale_temporaries(path);
  }
  conversion_outcome outcome;
  convert_configuration_tree("user", &outcome);
  convert_configuration_tree("legacy", &outcome);
  if (outcome.stored && commit_conversion(journal))
    return;
  // What could not be stored whole is not committed: the tree is left as it
  // was, its old files and empty version 1 directories, and the next start
  // converts again from the same old files.
  journal.abandon_relocation();
  for (const std::string &purged : outcome.purged)
    remove_files_in_directory(purged.c_str());
  puts("Failed to store version 1 configuration, version 0 files kept for the next run");
}

}  // namespace

gboolean
directory_is_empty(const gchar *path)
{
  int error = 0;
  g_autoptr(tree_dir) dir = tree_dir_open(path, &error);
  if (dir == nullptr)
    return TRUE;
  while (const gchar *name = tree_dir_next(dir))
    if (tree_dir_entry_is_regular(dir, name))
      return FALSE;
  return TRUE;
}

void
convert_configuration_tree(const gchar *tree, conversion_outcome *outcome)
{
  g_autofree gchar *tree_dir = tree_path(tree);
  g_autofree gchar *v1_dir = g_strconcat(tree_dir, VERSION_1_DIRECTORY, nullptr);

  static const struct {
    const char *name;
    conversion_mode mode;
  } passes[] = {
      {"/recipients", CONVERSION_MODE_RECIPIENTS},
      {"/configurations", CONVERSION_MODE_ACTION_CONFIGURATIONS},
      {"/rules", CONVERSION_MODE_RULES},
  };
  for (const auto &pass : passes) {
    g_autofree gchar *source = g_strconcat(tree_dir, pass.name, nullptr);
    g_autofree gchar *target = g_strconcat(v1_dir, pass.name, nullptr);
    convert_directory(source, target, pass.mode, outcome);
  }
}

void
cueplan_upgrade_run(const gchar *root_dir)
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_type_init();
  G_GNUC_END_IGNORE_DEPRECATIONS

  g_autofree gchar *tree_dir = strcmp(root_dir, "/") == 0
                                   ? g_strdup(CUEPLAN_TREE)
                                   : g_strconcat(root_dir, CUEPLAN_TREE, nullptr);
  tree_access_open(root_dir, tree_dir);
  // Under --root the store below ROOT stands for the device's; one that
  // cannot be read holds no parameter.
  std::optional<device_parameter_scope> parameters;
  if (strcmp(root_dir, "/") != 0) {
    g_autofree gchar *store_path = g_strconcat(root_dir, CLI_PARAMS_STORE, nullptr);
    g_autofree gchar *store = nullptr;
    gsize store_length = 0;
    g_file_get_contents(store_path, &store, &store_length, nullptr);
    parameters.emplace(std::string_view(store != nullptr ? store : "", store_length));
  }

  // An interrupted run is finished or undone first, so that this one ends as
  // if the power had never gone.
  upgrade_journal journal;
  switch (journal.recover()) {
    case upgrade_journal::recovery::removal:
      journal.complete_removal();
      break;
    case upgrade_journal::recovery::none:
      if (conversion_is_due())
        convert_all(journal);
      break;
    case upgrade_journal::recovery::incomplete:  // the next run undoes the rest first
      break;
  }

  for (const char *dir : {USER_V1_RULES, SYSTEM_RULES}) {
    g_autofree gchar *path = tree_path(dir);
    upgrade_storage_events(path, &journal);
  }
  journal.finish();
  tree_access_close();
}
