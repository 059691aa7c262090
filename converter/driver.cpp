#include "driver.h"

#include "conversion_context.h"
#include "conversion_pass.h"
#include "directory_files.h"
#include "relocation.h"
#include "storage_events.h"
#include "tree/tree.h"
#include "tree_names.h"
#include "upgrade_journal.h"

#include <cstdio>

namespace {

// Directories whose content decides whether a conversion is due.
constexpr const char *DECISION_DIRECTORIES[] = {
    USER_CONFIGURATIONS,
    USER_RULES,
    USER_RECIPIENTS,
};

gboolean
conversion_is_due(const cueplan_tree &tree)
{
  for (const char *dir : DECISION_DIRECTORIES)
    if (!directory_is_empty(tree, dir))
      return TRUE;
  return FALSE;
}

void
relocate_continuous_recording(const cueplan_tree &tree, upgrade_journal &journal)
{
  move_continuous_recordings(tree, USER_CONFIGURATIONS, USER_V1_CONFIGURATIONS, USER_V1_RULES,
                             SYSTEM_CONFIGURATIONS, SYSTEM_RULES, &journal);
}

// The relocation and the removal, which only a run that stored everything
// it converted takes. False when a record of the journal could not be made
// durable, so that neither can be taken.
bool
commit_conversion(const cueplan_tree &tree, upgrade_journal &journal)
{
  if (!journal.begin_relocation())
    return false;
  relocate_continuous_recording(tree, journal);
  if (journal.failed() || !journal.begin_removal())
    return false;
  // The version 1 files are on disk before the old ones go, so that a power
  // cut never leaves neither version.
  journal.complete_removal();
  return true;
}

void
remove_stale_temporaries(const cueplan_tree &tree, const char *relative)
{
  g_autoptr(tree_dir) dir = tree_dir_open(tree, relative);
  if (dir != nullptr)
    tree_remove_stale_temporaries(dir);
}

// Empties again a version 1 directory that the run purged.
void
empty_directory(const cueplan_tree &tree, const std::string &relative)
{
  g_autoptr(tree_dir) dir = tree_dir_open(tree, relative);
  if (dir != nullptr)
    remove_files_in_directory(dir);
}

void
convert_all(const conversion_context &context, upgrade_journal &journal)
{
  const cueplan_tree &tree = *context.tree();
  puts("Converting action and recipient configurations to version 1");
  // The relocation reads and moves what it finds in these directories, so a
  // temporary file left there must be gone before it starts. Without a
  // conversion the storage upgrade removes them as it lists them.
  for (const char *dir : {USER_V1_RULES, SYSTEM_RULES})
    remove_stale_temporaries(tree, dir);
  conversion_outcome outcome;
  convert_configuration_tree(context, "user", &outcome);
  convert_configuration_tree(context, "legacy", &outcome);
  if (outcome.stored && commit_conversion(tree, journal))
    return;
  // What could not be stored whole is not committed: the tree is left as it
  // was, its old files and empty version 1 directories, and the next start
  // converts again from the same old files.
  journal.abandon_relocation();
  for (const std::string &purged : outcome.purged)
    empty_directory(tree, purged);
  // Made again, and given to the service, by the next run.
  for (const std::string &unowned : outcome.unowned)
    tree_remove_directory(tree, unowned);
  puts("Failed to store version 1 configuration, version 0 files kept for the next run");
}

}  // namespace

void
convert_configuration_tree(const conversion_context &context, const gchar *name,
                           conversion_outcome *outcome)
{
  static const struct {
    const char *kind;
    conversion_mode mode;
  } passes[] = {
      {"recipients", CONVERSION_MODE_RECIPIENTS},
      {"configurations", CONVERSION_MODE_ACTION_CONFIGURATIONS},
      {"rules", CONVERSION_MODE_RULES},
  };
  for (const auto &pass : passes) {
    const std::string source = std::string(name) + "/" + pass.kind;
    const std::string target = std::string(name) + VERSION_1_DIRECTORY + "/" + pass.kind;
    convert_directory(context, source, target, pass.mode, outcome);
  }
}

void
cueplan_upgrade_run(const gchar *root_dir)
{
  cueplan_tree tree(root_dir, CONVERTER_TREE_POLICY);
  // Under --root the store below ROOT stands for the device's.
  const conversion_context context(tree);

  // An interrupted run is finished or undone first, so that this one ends as
  // if the power had never gone.
  upgrade_journal journal(tree);
  switch (journal.recover()) {
    case upgrade_journal::recovery::removal:
      journal.complete_removal();
      break;
    case upgrade_journal::recovery::none:
      if (conversion_is_due(tree))
        convert_all(context, journal);
      break;
    case upgrade_journal::recovery::incomplete:  // the next run undoes the rest first
      break;
  }

  for (const char *dir : {USER_V1_RULES, SYSTEM_RULES})
    upgrade_storage_events(tree, dir, &journal);
  journal.finish();
}
