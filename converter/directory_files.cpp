/*
 * Walks a directory's listing to look for regular files or to remove them, passing over other
 * entries.
 */
#include "directory_files.h"

#include "tree/tree.h"

#include <cstdio>

gboolean
directory_is_empty(const cueplan_tree &tree, std::string_view relative)
{
  g_autoptr(tree_dir) dir = tree_dir_open(tree, relative);
  if (dir == nullptr)
    return TRUE;
  // One regular file settles the answer, so the listing is not read further.
  while (const gchar *name = tree_dir_next(dir))
    if (tree_dir_entry_is_regular(dir, name))
      return FALSE;
  return TRUE;
}

bool
remove_files_in_directory(tree_dir *dir)
{
  bool removed = true;
  while (const gchar *name = tree_dir_next(dir)) {
    if (!tree_dir_entry_is_regular(dir, name))
      continue;
    g_autoptr(GError) error = nullptr;
    // A failure is reported and remembered, and the remaining files are still tried.
    if (!tree_remove(dir, name, &error)) {
      printf("Failed to remove file '%s': %s\n", tree_dir_display(dir, name).c_str(),
             error->message);
      removed = false;
    }
  }
  return removed;
}
