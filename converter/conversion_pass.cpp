#include "conversion_pass.h"

#include "actions.h"
#include "conversion_context.h"
#include "directory_files.h"
#include "recipients.h"
#include "rule_document.h"
#include "tree/tree.h"
#include "tree_names.h"

#include <cstdio>
#include <string>

namespace {

// Creates the target directory when nothing is there yet; false when it
// could not be stored as the service's. A directory left root's would keep
// the service from its files at every later run, so the run takes it away
// again when it gives up (OUTCOME's unowned).
bool
prepare_target_directory(const cueplan_tree &tree, std::string_view target_dir,
                         conversion_outcome &outcome)
{
  if (tree_exists(tree, target_dir))
    return true;
  bool owner_set = true;
  const std::string shown = tree.display(target_dir);
  if (!tree_create_directory(tree, target_dir, TARGET_DIRECTORY_MODE, SERVICE_UID, SERVICE_GID,
                             &owner_set)) {
    printf("Failed to create directory '%s'\n", shown.c_str());
    return false;
  }
  if (owner_set)
    return true;
  printf("Failed to set ownership on directory '%s'\n", shown.c_str());
  outcome.unowned.emplace_back(target_dir);
  return false;
}

// Where the pass writes: the purged target directory (nullptr when it could
// not be opened, for OPEN_ERROR) and the policy of its files.
struct target_directory {
  std::string relative;
  tree_dir *dir = nullptr;
  GError *open_error = nullptr;
  tree_write_policy policy;

  target_directory() = default;
  target_directory(const target_directory &) = delete;
  target_directory &operator=(const target_directory &) = delete;
  ~target_directory() { g_clear_error(&open_error); }
};

// How an entry ended: converted and stored; not converted (reported, the
// entry is left out); converted and not stored; or stored but not given to
// the service, which cannot read it then.
enum class entry_outcome { stored, failed, not_stored, not_given };

bool
write_target(const target_directory &target, const gchar *name, const std::string &target_path,
             const gchar *data, gsize length, bool *owner_set, GError **error)
{
  if (target.dir == nullptr) {
    tree_set_write_error(error, target_path, target.open_error);
    return false;
  }
  return tree_write(target.dir, name, data, length, target.policy, owner_set, error);
}

// Version 1 recipients and action configurations hold passwords as text: the
// file is private to the directory's owner, who is the service reading it.
entry_outcome
convert_key_file_entry(const conversion_context &context, tree_dir *source, const gchar *name,
                       const std::string &source_path, const std::string &target_path,
                       conversion_mode mode, const target_directory &target)
{
  g_autoptr(GKeyFile) output = g_key_file_new();
  g_autoptr(GKeyFile) input = g_key_file_new();
  g_autoptr(GError) error = nullptr;

  if (!tree_load_key_file(input, source, name, G_KEY_FILE_NONE, &error)) {
    printf("Failed to load conf '%s', error: %s\n", source_path.c_str(),
           shown_from_file(error->message).c_str());
    return entry_outcome::failed;
  }
  gboolean converted = mode == CONVERSION_MODE_ACTION_CONFIGURATIONS
                           ? convert_action_configuration(context, input, output)
                           : convert_recipient(context, input, output);
  if (!converted) {
    printf("Failed to convert file '%s'\n", source_path.c_str());
    return entry_outcome::failed;
  }
  gsize length = 0;
  g_autofree gchar *data = g_key_file_to_data(output, &length, nullptr);
  bool owner_set = true;
  if (!write_target(target, name, target_path, data, length, &owner_set, &error)) {
    printf("Failed to write output keyfile '%s', error: %s\n", target_path.c_str(),
           error->message);
    return entry_outcome::not_stored;
  }
  if (owner_set)
    return entry_outcome::stored;
  printf("Failed to set ownership on file '%s'\n", target_path.c_str());
  return entry_outcome::not_given;
}

// Creates, opens and purges the target directory.
void
open_target(const cueplan_tree &tree, std::string_view target_dir, target_directory *target,
            conversion_outcome &result)
{
  result.stored = prepare_target_directory(tree, target_dir, result) && result.stored;
  target->relative = target_dir;
  target->dir = tree_dir_open(tree, target_dir, &target->open_error);
  target->policy.mode = 0600;
  if (target->dir == nullptr)
    return;
  result.purged.emplace_back(target_dir);
  result.stored = remove_files_in_directory(target->dir) && result.stored;
  target->policy.set_owner =
      tree_dir_owner(target->dir, &target->policy.uid, &target->policy.gid);
}

}  // namespace

void
convert_directory(const conversion_context &context, std::string_view source_dir,
                  std::string_view target_dir, conversion_mode mode, conversion_outcome *outcome)
{
  const cueplan_tree &tree = *context.tree();
  g_autoptr(tree_dir) source = tree_dir_open(tree, source_dir);
  if (source == nullptr)
    return;

  conversion_outcome own;
  conversion_outcome &result = outcome != nullptr ? *outcome : own;
  target_directory target;
  open_target(tree, target_dir, &target, result);
  g_autoptr(tree_dir) target_handle = target.dir;

  // The paths messages show, built in place entry by entry.
  std::string target_path = tree.display(target_dir) + "/";
  std::string source_path = tree_dir_display(source) + "/";
  const size_t target_prefix = target_path.size(), source_prefix = source_path.size();
  // Whatever the purge left at an entry's name, the write replaces it where
  // a rename may (a link, dangling or not) and fails on it where it may not
  // (a directory): the entry is never passed over unreported, for its old
  // file goes once the run is committed.
  while (const gchar *name = tree_dir_next(source)) {
    source_path.resize(source_prefix);
    append_for_display(source_path, name);
    target_path.resize(target_prefix);
    append_for_display(target_path, name);
    bool stored = true;
    if (mode == CONVERSION_MODE_RULES) {
      stored = upgrade_rule_document(source, name, target.dir, target_path);
    } else {
      entry_outcome entry =
          convert_key_file_entry(context, source, name, source_path, target_path, mode, target);
      if (entry == entry_outcome::failed || entry == entry_outcome::not_stored)
        printf("Failed to convert file %s\n", source_path.c_str());
      stored = entry == entry_outcome::stored || entry == entry_outcome::failed;
    }
    result.stored = stored && result.stored;
  }
}
