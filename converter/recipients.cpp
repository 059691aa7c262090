#include "recipients.h"

#include "keyfile_layout.h"

#include <cstdio>

gboolean
convert_recipient(GKeyFile *input, GKeyFile *output)
{
  if (!convert_common_header(input, output, HEADER_KIND_RECIPIENT)) {
    printf("common rc validation failed\n");
    return FALSE;
  }
  g_autofree gchar *template_id =
      g_key_file_get_string(input, RECIPIENT_GROUP, TEMPLATE_ID_KEY, nullptr);
  printf("No matching template id for '%s'\n", template_id);
  return FALSE;
}
