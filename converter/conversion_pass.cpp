#include "conversion_pass.h"

#include "actions.h"
#include "recipients.h"
#include "rule_document.h"
#include "tree_access.h"

#include <cstdio>
#include <string>
#include <unordered_set>

namespace {

// The names of DIR's listing, read from its start.
std::unordered_set<std::string>
names_in_directory(tree_dir *dir)
{
  std::unordered_set<std::string> names;
  tree_dir_rewind(dir);
  while (const gchar *name = tree_dir_next(dir))
    names.insert(name);
  return names;
}

// Creates the target directory when nothing is there yet; false when it
// could not be.
bool
prepare_target_directory(const gchar *target_dir)
{
  if (tree_exists(target_dir))
    return true;
  bool owner_set = true;
  if (!tree_create_directory(target_dir, TARGET_DIRECTORY_MODE, TARGET_DIRECTORY_UID,
                             TARGET_DIRECTORY_GID, &owner_set)) {
    printf("Failed to create directory '%s'\n", target_dir);
    return false;
  }
  if (!owner_set)
    printf("Failed to set ownership on directory '%s'\n", target_dir);
  return true;
}

// Where the pass writes: the purged target directory, the policy of its
// files and the names the purge left in it.
struct target_directory {
  tree_dir *dir = nullptr;
  tree_write_policy policy;
  std::unordered_set<std::string> remaining;
};

// How an entry ended: converted and stored; not converted (reported, the
// entry is left out); or converted and not stored.
enum class entry_outcome { stored, failed, not_stored };

// Version 1 recipients and action configurations hold passwords as text: the
// file is private to the directory's owner, who is the service reading it.
entry_outcome
convert_key_file_entry(tree_dir *source, const gchar *name, const gchar *source_path,
                       const gchar *target_path, conversion_mode mode,
                       const target_directory &target)
{
  g_autoptr(GKeyFile) output = g_key_file_new();
  g_autoptr(GKeyFile) input = g_key_file_new();
  g_autoptr(GError) error = nullptr;

  if (!tree_load_key_file_entry(input, source, name, G_KEY_FILE_NONE, &error)) {
    printf("Failed to load conf '%s', error: %s\n", source_path, error->message);
    return entry_outcome::failed;
  }
  gboolean converted = mode == CONVERSION_MODE_ACTION_CONFIGURATIONS
                           ? convert_action_configuration(input, output)
                           : convert_recipient(input, output);
  if (!converted) {
    printf("Failed to convert file '%s'\n", source_path);
    return entry_outcome::failed;
  }
  gsize length = 0;
  g_autofree gchar *data = g_key_file_to_data(output, &length, nullptr);
  bool owner_set = true;
  bool written = target.dir != nullptr
                     ? tree_write_entry(target.dir, name, data, length, target.policy, &owner_set,
                                        &error)
                     : tree_write_file(target_path, data, length, target.policy, &owner_set, &error);
  if (!written) {
    printf("Failed to write output keyfile '%s', error: %s\n", target_path, error->message);
    return entry_outcome::not_stored;
  }
  if (!owner_set)
    printf("Failed to set ownership on file '%s'\n", target_path);
  return entry_outcome::stored;
}

}  // namespace

void
convert_directory(const gchar *source_dir, const gchar *target_dir, conversion_mode mode,
                  conversion_outcome *outcome)
{
  int error = 0;
  g_autoptr(tree_dir) source = tree_dir_open(source_dir, &error);
  if (source == nullptr)
    return;

  conversion_outcome own;
  conversion_outcome &result = outcome != nullptr ? *outcome : own;
  result.stored = prepare_target_directory(target_dir) && result.stored;
  // One handle serves the purge, the names it leaves and the writes.
  g_autoptr(tree_dir) target_handle = tree_dir_open(target_dir, &error);
  target_directory target;
  target.dir = target_handle;
  target.policy.mode = 0600;
  if (target.dir != nullptr) {
    result.purged.emplace_back(target_dir);
    result.stored = remove_files_in_dir(target.dir) && result.stored;
    target.policy.set_owner = tree_dir_owner(target.dir, &target.policy.uid, &target.policy.gid);
    // After the purge only these names can be occupied in the target: the
    // pass writes nothing but the entries' own names. Testing just them
    // saves a system call per entry.
    target.remaining = names_in_directory(target.dir);
  }

  std::string target_path = std::string(target_dir) + '/';
  std::string source_path = std::string(source_dir) + '/';
  const size_t target_prefix = target_path.size(), source_prefix = source_path.size();
  while (const gchar *name = tree_dir_next(source)) {
    target_path.resize(target_prefix);
    target_path += name;
    if (target.remaining.count(name) != 0 && tree_exists(target_path.c_str()))
      continue;
    source_path.resize(source_prefix);
    source_path += name;
    bool stored = true;
    if (mode == CONVERSION_MODE_RULES) {
      stored = upgrade_rule_document_at(source, target.dir, name, source_path.c_str(),
                                        target_path.c_str());
    } else {
      entry_outcome entry = convert_key_file_entry(source, name, source_path.c_str(),
                                                   target_path.c_str(), mode, target);
      if (entry != entry_outcome::stored)
        printf("Failed to convert file %s\n", source_path.c_str());
      stored = entry != entry_outcome::not_stored;
    }
    result.stored = stored && result.stored;
  }
}
