#include "rule_document.h"

#include <cstdio>

void
upgrade_rule_document(const gchar *source_path, const gchar *target_path)
{
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(source_path, &text, &length, nullptr)) {
    printf("Failed to read file '%s'\n", source_path);
    return;
  }
  if (!g_file_set_contents(target_path, text, (gssize) length, nullptr))
    printf("Failed to copy file '%s' to '%s'\n", source_path, target_path);
}
