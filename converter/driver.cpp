#include "driver.h"

#include "conversion_pass.h"
#include "relocation.h"
#include "storage_events.h"
#include "upgrade_journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <glib-object.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char CUEPLAN_ROOT[] = "/etc/cueplan";
constexpr const char USER_V1_RULES[] = "/etc/cueplan/user/1/rules";
constexpr const char SYSTEM_CONFIGURATIONS[] = "/etc/cueplan/system/configurations";
constexpr const char SYSTEM_RULES[] = "/etc/cueplan/system/rules";

// Directories whose content decides whether a conversion is due.
constexpr const char *DECISION_DIRECTORIES[] = {
    "/etc/cueplan/user/configurations",
    "/etc/cueplan/user/rules",
    "/etc/cueplan/user/recipients",
};

constexpr const char *OLD_DIRECTORIES[] = {
    "/etc/cueplan/user/configurations",   "/etc/cueplan/user/rules",
    "/etc/cueplan/user/recipients",       "/etc/cueplan/legacy/configurations",
    "/etc/cueplan/legacy/rules",          "/etc/cueplan/legacy/recipients",
};

// Whether the entry is a regular file, following a link. readdir's type
// answers for everything but links and file systems that leave it unknown,
// which saves a stat per entry on the conversion's hot path.
gboolean
is_regular_entry(const struct dirent *entry, const gchar *path)
{
  if (entry->d_type == DT_REG)
    return TRUE;
  if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
    return FALSE;
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

struct dir_closer {
  void operator()(DIR *dir) const { closedir(dir); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

// Calls VISIT(path) for each regular file in DIR_PATH until it returns false.
template <typename Visit>
void
for_each_regular_file(const gchar *dir_path, Visit visit)
{
  dir_handle dir(opendir(dir_path));
  if (!dir)
    return;
  std::string path = dir_path;
  path += '/';
  const size_t prefix = path.size();
  while (const struct dirent *entry = readdir(dir.get())) {
    if (entry->d_type == DT_DIR)  // "." and ".." among them
      continue;
    path.resize(prefix);
    path += entry->d_name;
    if (is_regular_entry(entry, path.c_str()) && !visit(path.c_str()))
      return;
  }
}

gboolean
conversion_is_due(void)
{
  for (const char *dir : DECISION_DIRECTORIES)
    if (!directory_is_empty(dir))
      return TRUE;
  return FALSE;
}

}  // namespace

gboolean
directory_is_empty(const gchar *path)
{
  gboolean empty = TRUE;
  for_each_regular_file(path, [&](const gchar *) {
    empty = FALSE;
    return false;
  });
  return empty;
}

void
remove_files_in_directory(const gchar *path)
{
  for_each_regular_file(path, [](const gchar *entry) {
    if (unlink(entry) != 0) {
      int saved = errno;
      printf("Failed to remove file '%s': %s\n", entry, strerror(saved));
    }
    return true;
  });
}

void
convert_configuration_tree(const gchar *tree)
{
  g_autofree gchar *tree_dir = g_strconcat(CUEPLAN_ROOT, "/", tree, nullptr);
  g_autofree gchar *v1_dir = g_strconcat(tree_dir, "/1", nullptr);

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
    convert_directory(source, target, pass.mode);
  }
}

namespace {

void
remove_old_files(void)
{
  for (const char *dir : OLD_DIRECTORIES)
    remove_files_in_directory(dir);
}

void
convert_all(void)
{
  puts("Converting action and recipient configurations to version 1");
  // The relocation reads and moves what it finds in these directories, so a
  // temporary file left there must be gone before it starts. Without a
  // conversion the storage upgrade removes them as it lists them.
  upgrade_journal_remove_stale_temporaries(USER_V1_RULES);
  upgrade_journal_remove_stale_temporaries(SYSTEM_RULES);
  convert_configuration_tree("user");
  convert_configuration_tree("legacy");
  upgrade_journal_begin_relocation();
  move_continuous_recordings("/etc/cueplan/user/configurations",
                             "/etc/cueplan/user/1/configurations", "/etc/cueplan/user/1/rules",
                             SYSTEM_CONFIGURATIONS, SYSTEM_RULES);
  // The version 1 files are on disk before the old ones go, so that a power
  // cut never leaves neither version.
  upgrade_journal_begin_removal();
  remove_old_files();
}

}  // namespace

int
cueplan_upgrade_main(void)
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_type_init();
  G_GNUC_END_IGNORE_DEPRECATIONS

  // An interrupted run is finished or undone first, so that this one ends as
  // if the power had never gone.
  gboolean removal_pending = upgrade_journal_recover();

  if (removal_pending)
    remove_old_files();
  else if (conversion_is_due())
    convert_all();

  static const storage_upgrade_journal storage_journal = {
      upgrade_journal_record_event, upgrade_journal_sync, upgrade_journal_remove_if_stale};
  upgrade_storage_events_set_journal(&storage_journal);
  upgrade_storage_events(USER_V1_RULES);
  upgrade_storage_events(SYSTEM_RULES);
  upgrade_journal_finish();
  return 0;
}
