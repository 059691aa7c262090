#include "driver.h"

#include "conversion_pass.h"
#include "relocation.h"
#include "storage_events.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib-object.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char CUEPLAN_ROOT[] = "/etc/cueplan";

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

gboolean
is_regular_file(const gchar *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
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
  g_autoptr(GDir) dir = g_dir_open(path, 0, nullptr);
  if (dir == nullptr)
    return TRUE;
  while (const gchar *name = g_dir_read_name(dir)) {
    g_autofree gchar *entry = g_strconcat(path, "/", name, nullptr);
    if (is_regular_file(entry))
      return FALSE;
  }
  return TRUE;
}

void
remove_files_in_directory(const gchar *path)
{
  g_autoptr(GDir) dir = g_dir_open(path, 0, nullptr);
  if (dir == nullptr)
    return;
  while (const gchar *name = g_dir_read_name(dir)) {
    g_autofree gchar *entry = g_strconcat(path, "/", name, nullptr);
    if (!is_regular_file(entry))
      continue;
    if (unlink(entry) != 0) {
      int saved = errno;
      printf("Failed to remove file '%s': %s\n", entry, strerror(saved));
    }
  }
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

void
sync_written_files(void)
{
  // syncfs limits the flush to the file system that holds the tree.
  int fd = open(CUEPLAN_ROOT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0)
    sync();
  if (fd >= 0)
    close(fd);
}

int
cueplan_upgrade_main(void)
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_type_init();
  G_GNUC_END_IGNORE_DEPRECATIONS

  if (conversion_is_due()) {
    puts("Converting action and recipient configurations to version 1");
    convert_configuration_tree("user");
    convert_configuration_tree("legacy");
    move_continuous_recordings("/etc/cueplan/user/configurations",
                               "/etc/cueplan/user/1/configurations", "/etc/cueplan/user/1/rules",
                               "/etc/cueplan/system/configurations", "/etc/cueplan/system/rules");
    // The version 1 files must be on disk before the old ones go, so that a
    // power cut never leaves neither version.
    sync_written_files();
    for (const char *dir : OLD_DIRECTORIES)
      remove_files_in_directory(dir);
  }
  upgrade_storage_events("/etc/cueplan/user/1/rules");
  upgrade_storage_events("/etc/cueplan/system/rules");
  return 0;
}
