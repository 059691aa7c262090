#include "conversion_pass.h"

#include "actions.h"
#include "driver.h"
#include "recipients.h"
#include "rule_document.h"
#include "upgrade_journal.h"

#include <cstdio>
#include <string>
#include <unordered_set>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::unordered_set<std::string>
names_in_directory(const gchar *path)
{
  std::unordered_set<std::string> names;
  g_autoptr(GDir) dir = g_dir_open(path, 0, nullptr);
  if (dir != nullptr)
    while (const gchar *name = g_dir_read_name(dir))
      names.insert(name);
  return names;
}

// Creates the target directory when nothing is there yet.
void
prepare_target_directory(const gchar *target_dir)
{
  if (g_file_test(target_dir, G_FILE_TEST_EXISTS))
    return;
  gboolean owner_set = TRUE;
  if (!upgrade_journal_create_directory(target_dir, TARGET_DIRECTORY_MODE, TARGET_DIRECTORY_UID,
                                        TARGET_DIRECTORY_GID, &owner_set)) {
    printf("Failed to create directory '%s'\n", target_dir);
    return;
  }
  if (!owner_set)
    printf("Failed to set ownership on directory '%s'\n", target_dir);
}

// Version 1 recipients and action configurations hold passwords as text: the
// file is private to the directory's owner, who is the service reading it.
gboolean
write_private_key_file(GKeyFile *output, const gchar *target_path, const struct stat *dir_stat)
{
  gsize length = 0;
  g_autofree gchar *data = g_key_file_to_data(output, &length, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents_full(target_path, data, (gssize) length,
                                static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                   G_FILE_SET_CONTENTS_ONLY_EXISTING),
                                0600, &error)) {
    printf("Failed to write output keyfile '%s', error: %s\n", target_path, error->message);
    return FALSE;
  }
  if (dir_stat != nullptr && chown(target_path, dir_stat->st_uid, dir_stat->st_gid) != 0)
    printf("Failed to set ownership on file '%s'\n", target_path);
  return TRUE;
}

void
convert_key_file_entry(const gchar *source_path, const gchar *target_path, conversion_mode mode,
                       const struct stat *dir_stat)
{
  g_autoptr(GKeyFile) output = g_key_file_new();
  g_autoptr(GKeyFile) input = g_key_file_new();
  g_autoptr(GError) error = nullptr;

  if (!g_key_file_load_from_file(input, source_path, G_KEY_FILE_NONE, &error)) {
    printf("Failed to load conf '%s', error: %s\n", source_path, error->message);
    printf("Failed to convert file %s\n", source_path);
    return;
  }
  gboolean converted = mode == CONVERSION_MODE_ACTION_CONFIGURATIONS
                           ? convert_action_configuration(input, output)
                           : convert_recipient(input, output);
  if (!converted) {
    printf("Failed to convert file '%s'\n", source_path);
    printf("Failed to convert file %s\n", source_path);
    return;
  }
  if (!write_private_key_file(output, target_path, dir_stat))
    printf("Failed to convert file %s\n", source_path);
}

}  // namespace

void
convert_directory(const gchar *source_dir, const gchar *target_dir, conversion_mode mode)
{
  g_autoptr(GDir) dir = g_dir_open(source_dir, 0, nullptr);
  if (dir == nullptr)
    return;

  prepare_target_directory(target_dir);
  remove_files_in_directory(target_dir);

  struct stat dir_stat;
  const struct stat *owner = stat(target_dir, &dir_stat) == 0 ? &dir_stat : nullptr;

  // After the purge only these names can be occupied in the target: the pass
  // writes nothing but the entries' own names. Testing just them saves a
  // system call per entry.
  std::unordered_set<std::string> remaining = names_in_directory(target_dir);

  std::string target_path = std::string(target_dir) + '/';
  std::string source_path = std::string(source_dir) + '/';
  const size_t target_prefix = target_path.size(), source_prefix = source_path.size();
  while (const gchar *name = g_dir_read_name(dir)) {
    target_path.resize(target_prefix);
    target_path += name;
    if (!remaining.empty() && remaining.count(name) != 0 &&
        g_file_test(target_path.c_str(), G_FILE_TEST_EXISTS))
      continue;
    source_path.resize(source_prefix);
    source_path += name;
    if (mode == CONVERSION_MODE_RULES)
      upgrade_rule_document(source_path.c_str(), target_path.c_str());
    else
      convert_key_file_entry(source_path.c_str(), target_path.c_str(), mode, owner);
  }
}
